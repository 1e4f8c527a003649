// Splits text into plain parts and maths between $...$ or $$...$$. Kept apart from the
// renderer so the rules can be checked without a page.

export type Segment = { kind: "text"; text: string } | { kind: "math"; tex: string; display: boolean };

export function splitMath(source: string): Segment[] {
  const segments: Segment[] = [];
  let text = "";
  let i = 0;
  while (i < source.length) {
    const ch = source[i];
    if (ch === "\\" && source[i + 1] === "$") {
      // An escaped dollar is a price, not maths.
      text += "$";
      i += 2;
      continue;
    }
    if (ch === "$") {
      const display = source[i + 1] === "$";
      const open = display ? 2 : 1;
      const close = findClose(source, i + open, display);
      if (close !== -1) {
        const tex = source.slice(i + open, close);
        if (tex.trim() !== "") {
          if (text) segments.push({ kind: "text", text });
          text = "";
          segments.push({ kind: "math", tex, display });
          i = close + open;
          continue;
        }
      }
    }
    text += ch;
    i += 1;
  }
  if (text) segments.push({ kind: "text", text });
  return segments;
}

function findClose(source: string, from: number, display: boolean): number {
  for (let j = from; j < source.length; j += 1) {
    if (source[j] === "\\") {
      j += 1;
      continue;
    }
    if (source[j] !== "$") continue;
    if (display) {
      if (source[j + 1] === "$") return j;
    } else {
      return j;
    }
  }
  return -1;
}
