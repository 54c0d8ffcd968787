import { describe, expect, it } from "vitest";
import { credsOf, daysOf, modeOf, normalizeBucketName, s3Dest, WASABI_REGIONS, type S3Fields } from "./rules";

describe("bucket names", () => {
  it.each([
    ["Mis Copias 2025", "mis-copias-2025"],
    ["Año", "ano"],
    ["Portátil de Íñigo", "portatil-de-inigo"],
    ["Çà Ü ÿ", "ca-u-y"],
    ["Straße Ærø Łódź Œuvre", "strasse-aero-lodz-oeuvre"],
    ["ﬁcheros ２０２５", "ficheros-2025"],
    ["日本語 copias", "copias"],
    ["Mis Copias!", "mis-copias"],
    ["  -.copias.equipo  ", "copias.equipo-"],
    ["UPPER_case\tname", "uppercase-name"],
    ["a".repeat(70), "a".repeat(63)],
    ["ab", "ab"],
    ["", ""],
  ])("%j becomes %j", (typed, name) => {
    expect(normalizeBucketName(typed)).toBe(name);
  });
});

describe("Wasabi regions", () => {
  it("has sixteen rows, each on the region's own host except us-east-1", () => {
    expect(WASABI_REGIONS).toHaveLength(16);
    expect(WASABI_REGIONS[0]).toEqual({
      label: "Ámsterdam (eu-central-1)",
      region: "eu-central-1",
      endpoint: "https://s3.eu-central-1.wasabisys.com",
    });
    expect(WASABI_REGIONS.find((r) => r.region === "us-east-1")?.endpoint).toBe("https://s3.wasabisys.com");
    expect(WASABI_REGIONS.find((r) => r.label === "Tokio (ap-northeast-1)")?.endpoint).toBe(
      "https://s3.ap-northeast-1.wasabisys.com",
    );
    expect(WASABI_REGIONS[15].label).toBe("Sídney (ap-southeast-2)");
  });
});

describe("records and requests", () => {
  const fields: S3Fields = {
    name: "",
    region: "",
    endpoint: "https://minio.nas.local:9000",
    accessKeyId: "AK",
    secretAccessKey: "SK",
    bucket: "copias",
  };

  it("a generic store without a name takes the bucket's name and has no region", () => {
    expect(s3Dest(fields)).toEqual({
      type: "s3",
      id: "copias",
      endpoint: "https://minio.nas.local:9000",
      bucket: "copias",
      accessKeyId: "AK",
      secretAccessKey: "SK",
    });
    expect(credsOf(fields)).toEqual({ endpoint: "https://minio.nas.local:9000", accessKeyId: "AK", secretAccessKey: "SK" });
  });

  it("Wasabi carries its region in the record and in the credentials", () => {
    const wasabi = { ...fields, name: "Wasabi", region: "eu-central-1", endpoint: "https://s3.eu-central-1.wasabisys.com" };
    expect(s3Dest(wasabi)).toMatchObject({ id: "Wasabi", region: "eu-central-1" });
    expect(credsOf(wasabi).region).toBe("eu-central-1");
  });

  it("reads the reported mode in any case and the days field as a number", () => {
    expect(modeOf("COMPLIANCE")).toBe("compliance");
    expect(modeOf("compliance")).toBe("compliance");
    expect(modeOf("GOVERNANCE")).toBe("governance");
    expect(modeOf("")).toBe("governance");
    expect(daysOf("30")).toBe(30);
    expect(daysOf("")).toBe(0);
    expect(daysOf("x")).toBe(0);
  });
});
