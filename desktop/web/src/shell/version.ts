export interface VersionLabel {
  text: string;
  hint: string;
}

/**
 * The service's version for the navigation column. "0.1.2 (abc1234 · 2026-01-31)"
 * reads "v0.1.2 · abc1234", with the whole text in the hint.
 */
export function versionLabel(version: string): VersionLabel {
  const first = version.split(" ")[0];
  const open = version.indexOf("(");
  let text = `v${first}`;
  if (open >= 0) text += ` · ${version.slice(open + 1).split(" ")[0]}`;
  return { text, hint: `Velatra v${version}` };
}
