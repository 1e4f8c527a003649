// Seconds left in the attempt. Ticks once a second; the host's figures (autosave replies,
// live time events) overwrite it. Reaching 0 calls onExpire once.
//
// A save's reply and a live event travel on different connections, so a reply may arrive
// after an event the host sent later: one figured before a cut would undo it, and the page
// would count on past an attempt the host has already handed in. Each figure therefore
// counts as a change, and a reply is taken only if no figure came while it was asked for.

export class Countdown {
  private secs: number;
  private timer: ReturnType<typeof setInterval> | null = null;
  private expired = false;
  private changes = 0;

  constructor(
    initialSecs: number,
    private readonly onChange: (secs: number) => void,
    private readonly onExpire: () => void,
  ) {
    this.secs = clampSecs(initialSecs);
  }

  get remaining(): number {
    return this.secs;
  }

  start(): void {
    if (this.timer !== null) return;
    this.onChange(this.secs);
    if (this.checkExpired()) return;
    this.timer = setInterval(() => {
      this.secs = Math.max(0, this.secs - 1);
      this.onChange(this.secs);
      this.checkExpired();
    }, 1000);
  }

  /** Read as a request for the host's figure goes out; given back with the reply's figure. */
  get version(): number {
    return this.changes;
  }

  set(secs: number): void {
    this.changes += 1;
    this.secs = clampSecs(secs);
    this.onChange(this.secs);
    if (this.timer !== null) this.checkExpired();
  }

  /** The figure of a reply to a request sent at `version`, unless a later one came meanwhile. */
  setIfCurrent(secs: number, version: number): void {
    if (version === this.changes) this.set(secs);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private checkExpired(): boolean {
    if (this.secs > 0 || this.expired) return this.expired;
    this.expired = true;
    this.stop();
    this.onExpire();
    return true;
  }
}

function clampSecs(value: number): number {
  return Number.isFinite(value) ? Math.max(0, Math.round(value)) : 0;
}

/** "m:ss" below an hour, "h:mm:ss" from an hour on. */
export function formatClock(totalSecs: number): string {
  const secs = Math.max(0, Math.floor(totalSecs));
  const h = Math.floor(secs / 3600);
  const m = Math.floor((secs % 3600) / 60);
  const s = secs % 60;
  const ss = String(s).padStart(2, "0");
  if (h > 0) return `${h}:${String(m).padStart(2, "0")}:${ss}`;
  return `${m}:${ss}`;
}
