import { describe, expect, it } from "vitest";
import { OrderedAnswers } from "./ordered";

describe("OrderedAnswers", () => {
  it("takes answers in order and drops one that arrives after a newer one", () => {
    const o = new OrderedAnswers();
    const first = o.next();
    const second = o.next();
    const third = o.next();
    expect(o.accept(second)).toBe(true);
    expect(o.accept(first)).toBe(false);
    expect(o.accept(third)).toBe(true);
    expect(o.accept(third)).toBe(false);
  });
});
