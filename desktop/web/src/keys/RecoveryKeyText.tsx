import { Fragment } from "preact";

/**
 * The recovery key, which may break between its groups and never inside
 * one: a group cut in two ("…-76G" / "PB-…") is easy to copy wrongly by hand.
 * The text is the key exactly, hyphens included.
 */
export function RecoveryKeyText({ recovery }: { recovery: string }) {
  const groups = recovery.split("-");
  return (
    <>
      {groups.map((group, i) => (
        <Fragment key={i}>
          <span style={{ whiteSpace: "nowrap" }}>{i < groups.length - 1 ? `${group}-` : group}</span>
          {i < groups.length - 1 ? <wbr /> : null}
        </Fragment>
      ))}
    </>
  );
}
