// Browser storage keys. The host reads none of them; the theme's key is kept with the
// theme, in ui-shared.

export const TOKEN_KEY = "cbt.token";
export const STUDENT_KEY = "cbt.student";
export const QUEUE_KEY = "answer-queue-storage";

/** The part of the Storage interface the application uses, so tests can pass a map. */
export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export class MemoryStorage implements StorageLike {
  private readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

/** Storage can be switched off or full (private windows); the application must keep working. */
export function safeStorage(get: () => Storage): StorageLike {
  try {
    const storage = get();
    const probe = "__quorvex_probe__";
    storage.setItem(probe, probe);
    storage.removeItem(probe);
    return {
      getItem: (k) => storage.getItem(k),
      setItem: (k, v) => {
        try {
          storage.setItem(k, v);
        } catch {
          // Full storage only loses the copy that survives a reload.
        }
      },
      removeItem: (k) => storage.removeItem(k),
    };
  } catch {
    return new MemoryStorage();
  }
}
