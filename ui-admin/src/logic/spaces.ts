// The learning spaces: which one is active, where it is remembered, and how a fresh
// list from the cloud picks one.

export interface Space {
  id: string;
  name: string;
  alias?: string | null;
  logo?: string | null;
  currentSpaceSessionId?: string | null;
  currentSpaceTermId?: string | null;
}

export type InvokeFn = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface SpaceState {
  spaces: Space[];
  loaded: boolean;
  active: Space | null;
}

export const ACTIVE_SPACE_KEY = "qvx.activeSpace";
export const ACTIVE_SPACE_ID_KEY = "qvx.activeSpaceId";

function isSpace(value: unknown): value is Space {
  return typeof value === "object" && value !== null && !Array.isArray(value) && typeof (value as Space).id === "string";
}

export function readSavedSpace(storage: Pick<Storage, "getItem"> | null): Space | null {
  try {
    const raw = storage?.getItem(ACTIVE_SPACE_KEY);
    if (raw == null) return null;
    const parsed: unknown = JSON.parse(raw);
    return isSpace(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export function savedSpaceId(storage: Pick<Storage, "getItem"> | null): string | null {
  try {
    return storage?.getItem(ACTIVE_SPACE_ID_KEY) ?? null;
  } catch {
    return null;
  }
}

// Storage may be full or switched off; the space still works for this page's life.
export function writeActiveSpace(storage: Pick<Storage, "setItem"> | null, space: Space): void {
  if (!storage) return;
  try {
    storage.setItem(ACTIVE_SPACE_ID_KEY, space.id);
  } catch {
    // kept in memory only
  }
  try {
    storage.setItem(ACTIVE_SPACE_KEY, JSON.stringify(space));
  } catch {
    // kept in memory only
  }
}

export async function chooseSpace(
  spaces: Space[],
  savedId: string | null,
  askDefault: () => Promise<string | null>,
): Promise<Space | null> {
  const byId = (id: string | null) => (id == null ? undefined : spaces.find((s) => s.id === id));
  const saved = byId(savedId);
  if (saved) return saved;
  let defaultId: string | null = null;
  try {
    defaultId = await askDefault();
  } catch {
    defaultId = null;
  }
  const preferred = byId(defaultId);
  if (preferred) return preferred;
  if (spaces.length === 1) return spaces[0] ?? null;
  return null;
}

// A null stays null (the host takes it as absent); a field the space lacks is left out.
export function catalogArgs(space: Space): Record<string, unknown> {
  const args: Record<string, unknown> = { spaceId: space.id };
  if (space.currentSpaceSessionId !== undefined) args.sessionId = space.currentSpaceSessionId;
  if (space.currentSpaceTermId !== undefined) args.termId = space.currentSpaceTermId;
  return args;
}

export class SpaceLoader {
  spaces: Space[] = [];
  loaded = false;
  active: Space | null = null;

  constructor(
    private readonly invoke: InvokeFn,
    private readonly storage: Storage | null,
    private readonly onChange: (s: SpaceState) => void,
  ) {}

  private changed(): void {
    this.onChange({ spaces: this.spaces, loaded: this.loaded, active: this.active });
  }

  async load(forced = false): Promise<void> {
    if (this.loaded && !forced) return;
    const answer = await this.invoke("cloud_spaces", {});
    this.spaces = Array.isArray(answer) ? answer.filter(isSpace) : [];
    this.loaded = true;
    this.changed();
    const activeId = this.active?.id;
    if (activeId !== undefined && this.spaces.some((s) => s.id === activeId)) return;
    const chosen = await chooseSpace(this.spaces, savedSpaceId(this.storage), async () => {
      const id = await this.invoke("cloud_default_space", {});
      return typeof id === "string" ? id : null;
    });
    if (chosen) await this.activate(chosen);
  }

  async activate(space: Space): Promise<void> {
    this.active = space;
    writeActiveSpace(this.storage, space);
    this.changed();
    try {
      await this.invoke("refresh_catalog", catalogArgs(space));
    } catch {
      // the catalog view falls back to the cached catalog
    }
  }

  // Lock: the list and the active space go; local storage keeps the space for the unlock.
  forget(): void {
    this.spaces = [];
    this.loaded = false;
    this.active = null;
    this.changed();
  }

  // Onboarding: a new account needs a fresh list.
  reset(): void {
    this.spaces = [];
    this.loaded = false;
    this.changed();
  }

  restoreSaved(): void {
    this.active = readSavedSpace(this.storage);
    this.changed();
  }
}
