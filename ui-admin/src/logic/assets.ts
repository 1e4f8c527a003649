// Picture addresses stored with questions, as the console may load them. Only web
// addresses and the host's own cached files; nothing that could run script.

function webUrl(text: string): URL | null {
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

export function pictureUrl(src: string | null | undefined, hostUrl: string | null): string | null {
  if (!src) return null;
  if (/^https?:\/\//i.test(src)) return webUrl(src) ? src : null;
  // "//elsewhere" is not a path on the host.
  if (!src.startsWith("/") || src.startsWith("//")) return null;
  if (!hostUrl) return null;
  const host = webUrl(hostUrl);
  if (!host) return null;
  try {
    const resolved = new URL(src, host.origin);
    // "/\elsewhere" parses as another host in a URL parser.
    return resolved.origin === host.origin ? resolved.href : null;
  } catch {
    return null;
  }
}
