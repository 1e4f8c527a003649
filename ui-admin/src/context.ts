// What every screen shares: the console's state, the learning spaces, and timers and
// clean-ups that end when the screen is left.

import { invoke } from "./bridge";
import { SpaceLoader } from "./logic/spaces";

export type Phase = "loading" | "onboarding" | "locked" | "ready";
export const PHASES: readonly Phase[] = ["onboarding", "locked", "ready"];

export type View = "dashboard" | "catalog" | "students" | "submissions" | "upload" | "diagnostics" | "settings";

export function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export class Scope {
  private cleanups = new Set<() => void>();
  private ended = false;

  // Answers a way to drop `fn` again.
  onEnd(fn: () => void): () => void {
    if (this.ended) fn();
    else this.cleanups.add(fn);
    return () => this.cleanups.delete(fn);
  }

  // A scope that ends with this one, or earlier on its own.
  child(): Scope {
    const child = new Scope();
    child.onEnd(this.onEnd(() => child.end()));
    return child;
  }

  // Fires on schedule whether or not the previous call has answered.
  every(ms: number, fn: () => void, atOnce = false): void {
    if (atOnce) fn();
    const id = setInterval(fn, ms);
    this.onEnd(() => clearInterval(id));
  }

  get alive(): boolean {
    return !this.ended;
  }

  end(): void {
    this.ended = true;
    const fns = [...this.cleanups];
    this.cleanups.clear();
    for (const fn of fns) fn();
  }
}

export class ConsoleState {
  phase: Phase = "loading";
  online = false;
  hasToken = false;
  identifier: string | null = null;
  readonly spaces: SpaceLoader;
  private listeners = new Set<() => void>();

  constructor() {
    this.spaces = new SpaceLoader(invoke, storage(), () => this.changed());
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  changed(): void {
    for (const fn of [...this.listeners]) fn();
  }

  // A failing probe counts as unreachable.
  async checkOnline(): Promise<boolean> {
    const online = await invoke("connectivity").then(
      (v) => v === true,
      () => false,
    );
    if (online !== this.online) {
      this.online = online;
      this.changed();
    }
    return online;
  }

  async checkToken(): Promise<boolean> {
    this.hasToken = await invoke("has_cloud_token").then(
      (v) => v === true,
      () => false,
    );
    return this.hasToken;
  }

  // Both at once, as the views that reach the cloud ask when they open.
  checkCloud(): Promise<[online: boolean, token: boolean]> {
    return Promise.all([this.checkOnline(), this.checkToken()]);
  }

  get activeSpaceId(): string | null {
    return this.spaces.active?.id ?? null;
  }
}
