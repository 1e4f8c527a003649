// The live channel: one socket to the host while an attempt runs, a heartbeat at once and
// every 5 s, and reconnects with back-off when the host drops it.

import { Backoff, RECONNECT } from "./backoff";
import { roundedSecs } from "./answerSync";

export const HEARTBEAT_MS = 5000;

export interface SocketLike {
  onopen: ((ev: Event) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  send(data: string): void;
  close(): void;
}

export type LiveAction =
  | { kind: "broadcast"; message: string }
  | { kind: "hall_locked" }
  | { kind: "time"; secs: number }
  | { kind: "none" };

/** What a frame from the host means for the attempt of sessionId. */
export function interpretLiveFrame(data: unknown, sessionId: string): LiveAction {
  if (typeof data !== "string") return { kind: "none" };
  let event: unknown;
  try {
    event = JSON.parse(data);
  } catch {
    return { kind: "none" };
  }
  if (event === null || typeof event !== "object") return { kind: "none" };
  const e = event as Record<string, unknown>;
  switch (e.type) {
    case "broadcast":
      return typeof e.message === "string" ? { kind: "broadcast", message: e.message } : { kind: "none" };
    case "hall_locked":
      return { kind: "hall_locked" };
    case "time_sync":
    case "time_extended":
      // The host sends a session's time_sync only to the sockets that named it, but extra
      // time goes to every socket: only ours counts.
      if (typeof e.remaining_secs === "number" && e.session_id === sessionId) {
        return { kind: "time", secs: roundedSecs(e.remaining_secs) };
      }
      return { kind: "none" };
    default:
      return { kind: "none" };
  }
}

export function liveUrl(location: { protocol: string; host: string }): string {
  return `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}/v2/live`;
}

export interface LiveChannelOptions {
  url: string;
  studentId: string;
  sessionId: string;
  /** The sign-in token as it stands: the host lets a socket follow its session only with it. */
  token: () => string | null;
  connect: (url: string) => SocketLike;
  onAction: (action: LiveAction) => void;
  onStatus?: (connected: boolean) => void;
}

export class LiveChannel {
  private socket: SocketLike | null = null;
  private heartbeat: ReturnType<typeof setInterval> | null = null;
  private reconnect: ReturnType<typeof setTimeout> | null = null;
  private readonly backoff = new Backoff(RECONNECT);
  private closed = false;

  constructor(private readonly options: LiveChannelOptions) {}

  open(): void {
    this.closed = false;
    this.connect();
  }

  private connect(): void {
    let socket: SocketLike;
    try {
      socket = this.options.connect(this.options.url);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.backoff.reset();
      this.options.onStatus?.(true);
      this.sendHeartbeat();
      this.stopHeartbeat();
      this.heartbeat = setInterval(() => this.sendHeartbeat(), HEARTBEAT_MS);
    };
    socket.onmessage = (ev) => {
      if (this.socket !== socket) return;
      const action = interpretLiveFrame(ev.data, this.options.sessionId);
      if (action.kind !== "none") this.options.onAction(action);
    };
    // An error is always followed by a close; the close does the work.
    socket.onerror = () => undefined;
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.stopHeartbeat();
      this.options.onStatus?.(false);
      if (!this.closed) this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (this.closed || this.reconnect !== null) return;
    this.reconnect = setTimeout(() => {
      this.reconnect = null;
      if (!this.closed) this.connect();
    }, this.backoff.next());
  }

  /** A heartbeat now, as after signing in again: the new token counts at once. */
  beat(): void {
    this.sendHeartbeat();
  }

  private sendHeartbeat(): void {
    try {
      this.socket?.send(
        JSON.stringify({
          type: "heartbeat",
          student_id: this.options.studentId,
          session_id: this.options.sessionId,
          state: "in_progress",
          token: this.options.token(),
        }),
      );
    } catch {
      // A socket that is closing; its close event follows.
    }
  }

  private stopHeartbeat(): void {
    if (this.heartbeat !== null) clearInterval(this.heartbeat);
    this.heartbeat = null;
  }

  close(): void {
    this.closed = true;
    this.stopHeartbeat();
    if (this.reconnect !== null) clearTimeout(this.reconnect);
    this.reconnect = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = null;
      try {
        socket.close();
      } catch {
        // Already closed.
      }
    }
  }
}
