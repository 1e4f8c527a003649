// Stand-ins for the browser pieces the logic talks to.

import type { FetchLike } from "../src/api";
import type { SocketLike } from "../src/live";

export interface Recorded {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

/** A host that never answers: the request waits until the page gives up on it. */
export const SILENCE = Symbol("silence");

export type Reply = { status: number; body: unknown; statusText?: string } | Error | typeof SILENCE;

/** A fetch that records requests and answers from a list (the last answer repeats). */
export function fakeFetch(...replies: Reply[]): { fetch: FetchLike; calls: Recorded[] } {
  return routedFetch(() => replies);
}

/**
 * A fetch that records requests and answers each from the list routes gives for its method
 * and path ("GET /v2/exams"); the last answer of a list repeats.
 */
export function routedFetch(routes: (route: string) => Reply[] | undefined): { fetch: FetchLike; calls: Recorded[] } {
  const calls: Recorded[] = [];
  const fetch: FetchLike = async (url, init = {}) => {
    const method = init.method ?? "GET";
    calls.push({
      url,
      method,
      headers: { ...(init.headers as Record<string, string>) },
      body: typeof init.body === "string" ? JSON.parse(init.body) : undefined,
    });
    const replies = routes(`${method} ${url}`);
    if (!replies?.length) throw new Error(`no reply for ${method} ${url}`);
    const reply = replies.length > 1 ? replies.shift()! : replies[0]!;
    if (reply instanceof Error) throw reply;
    if (reply === SILENCE) {
      return new Promise<Response>((_, reject) =>
        init.signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError"))),
      );
    }
    const text = typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
    return new Response(text, { status: reply.status, statusText: reply.statusText ?? "" });
  };
  return { fetch, calls };
}

export class FakeSocket implements SocketLike {
  static made: FakeSocket[] = [];
  onopen: SocketLike["onopen"] = null;
  onclose: SocketLike["onclose"] = null;
  onerror: SocketLike["onerror"] = null;
  onmessage: SocketLike["onmessage"] = null;
  sent: unknown[] = [];
  closedByClient = false;

  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }

  send(data: string): void {
    this.sent.push(JSON.parse(data));
  }

  close(): void {
    this.closedByClient = true;
  }

  serverOpens(): void {
    this.onopen?.(new Event("open"));
  }

  serverCloses(): void {
    this.onclose?.({} as CloseEvent);
  }

  serverSends(frame: unknown): void {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) } as MessageEvent);
  }
}
