// Reconnect delays of the live channel: 1 s, doubling, never above 15 s; back to 1 s once a
// connection has opened.

export class Backoff {
  private attempt = 0;

  constructor(
    private readonly firstMs = 1000,
    private readonly maxMs = 15000,
  ) {}

  next(): number {
    const delay = Math.min(this.firstMs * 2 ** this.attempt, this.maxMs);
    // Past the cap the exponent would only grow; keep it small.
    if (delay < this.maxMs) this.attempt += 1;
    return delay;
  }

  reset(): void {
    this.attempt = 0;
  }
}
