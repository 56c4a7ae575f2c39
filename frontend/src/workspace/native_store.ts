// Client of the native workspace store. `available` is fixed at
// construction: an unavailable store invokes nothing (entries are empty,
// writes do nothing, compareExchange answers false). Command rejections
// propagate unchanged.

import type { CommandClient } from '../bridge/commands';

export class NativeWorkspaceStore {
  readonly available: boolean;
  readonly #commands: CommandClient | null;

  constructor(commands: CommandClient | null, available = commands !== null) {
    this.#commands = commands;
    this.available = available && commands !== null;
  }

  async entries(): Promise<Record<string, string>> {
    if (!this.available) return {};
    const entries = await this.#commands!.call('workspace_state_load', {});
    if (entries === null || typeof entries !== 'object' || Array.isArray(entries)) {
      throw { code: 'workspace_unexpected_reply', message: 'workspace_state_load answered no object' };
    }
    return entries;
  }

  async get(key: string): Promise<string | null> {
    const entries = await this.entries();
    return Object.hasOwn(entries, key) ? (entries[key] ?? null) : null;
  }

  async set(key: string, value: string): Promise<void> {
    if (this.available) await this.#commands!.call('workspace_state_set', { key, value });
  }

  async remove(key: string): Promise<void> {
    if (this.available) await this.#commands!.call('workspace_state_remove', { key });
  }

  async merge(entries: Record<string, string>): Promise<void> {
    if (this.available) await this.#commands!.call('workspace_state_merge', { entries });
  }

  /** Stores `value` when the stored value equals `expected` (null: absent); answers whether it did. */
  async compareExchange(key: string, expected: string | null, value: string): Promise<boolean> {
    if (!this.available) return false;
    return (await this.#commands!.call('workspace_state_compare_exchange', { key, expected, value })) === true;
  }
}
