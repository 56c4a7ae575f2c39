// The tool registry: every tool definition (the built-in families given at
// construction and the tools owners register at run time), the catalog of
// public descriptors in registration order, and the change notifications.
// A replaced or removed tool is retired: its signal fires and new calls of
// its id are "busy" until its running calls have drained.
//
// Runs on the page's event loop; a change made while subscribers are being
// told of another is refused with "busy".

import {
  CAPABILITY_LIMITS,
  CapabilityError,
  checkToolDefinition,
  type PreparedToolChange,
  type ToolDefinition,
  type ToolDescriptor,
  type ToolRunContext,
} from '../contracts/tools';

export const REGISTRY_LIMITS = Object.freeze({ catalogBytes: 16_777_216, owners: 1024 });

/** A registered tool: its descriptor with the functions that run it. */
export interface RegisteredTool extends ToolDescriptor {
  readonly timeoutMs?: number;
  run(input: unknown, ctx: ToolRunContext): unknown;
  prepare?(input: unknown, ctx: ToolRunContext): PreparedToolChange;
  prepareAsync?(input: unknown, ctx: ToolRunContext): Promise<PreparedToolChange>;
  describeApproval?(input: unknown, ctx: ToolRunContext): unknown;
}

export interface ToolsChange {
  readonly revision: number;
  readonly added: readonly string[];
  readonly updated: readonly string[];
  readonly removed: readonly string[];
}

export type ToolsListener = (change: ToolsChange) => void;

export interface ToolOwner {
  readonly id: string;
  register(definition: ToolDefinition): ToolDescriptor;
  update(definition: ToolDefinition): Promise<void>;
  unregister(id: string): Promise<void>;
  describe(): readonly ToolDescriptor[];
  dispose(): Promise<void>;
}

interface Entry {
  tool: RegisteredTool;
  descriptor: ToolDescriptor;
  bytes: number;
  controller: AbortController;
  running: number;
  retired: boolean;
  drained: Promise<void>;
  resolveDrained(): void;
  ownerId: string | null;
}

const OWNER_ID = /^[a-z][a-z0-9_-]{0,47}$/;

function fail(code: string): never {
  throw new CapabilityError(code);
}

export class ToolRegistry {
  #entries = new Map<string, Entry>();
  #byTool = new WeakMap<RegisteredTool, Entry>();
  #draining = new Map<string, Entry>();
  #catalog: readonly ToolDescriptor[] = Object.freeze([]);
  #bytes = 0;
  #registrations = 0;
  #revision = 0;
  #notifying = false;
  #listeners = new Set<ToolsListener>();
  #owners = new Map<string, object>();

  constructor(definitions: readonly ToolDefinition[] = []) {
    if (definitions.length > CAPABILITY_LIMITS.maxTools) fail('invalid_contract');
    for (const definition of definitions) this.#admit(definition, null);
    this.#rebuildCatalog();
  }

  describe(): readonly ToolDescriptor[] {
    return this.#catalog;
  }

  list(): readonly ToolDescriptor[] {
    return this.#catalog;
  }

  get revision(): number {
    return this.#revision;
  }

  subscribe(listener: ToolsListener): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  resolve(id: string): RegisteredTool {
    return this.#entries.get(id)?.tool ?? fail('unknown_tool');
  }

  isCurrent(tool: RegisteredTool): boolean {
    return this.#entries.get(tool.id)?.tool === tool;
  }

  signal(tool: RegisteredTool): AbortSignal {
    return (this.#byTool.get(tool) ?? fail('invalid_contract')).controller.signal;
  }

  /** Counts a running call of `tool`; the returned function (idempotent) ends it. */
  acquire(tool: RegisteredTool): () => void {
    if (!this.isCurrent(tool)) fail('tool_changed');
    if (this.#draining.has(tool.id)) fail('busy');
    const entry = this.#byTool.get(tool)!;
    entry.running += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      entry.running -= 1;
      if (entry.retired && entry.running === 0) this.#drain(entry);
    };
  }

  createOwner(ownerId: string): ToolOwner {
    if (this.#notifying) fail('busy');
    if (typeof ownerId !== 'string' || !OWNER_ID.test(ownerId)) fail('invalid_contract');
    if (this.#owners.has(ownerId)) fail('state_conflict');
    if (this.#owners.size >= REGISTRY_LIMITS.owners) fail('registry_capacity');
    const token = {};
    this.#owners.set(ownerId, token);
    let disposed: Promise<void> | null = null;
    const usable = () => {
      if (disposed !== null || this.#owners.get(ownerId) !== token) fail('tool_changed');
      if (this.#notifying) fail('busy');
    };
    const owned = (id: string) => {
      const entry = this.#entries.get(id);
      if (entry === undefined || entry.ownerId !== ownerId) fail('permission_denied');
      return entry;
    };
    const owner: ToolOwner = {
      id: ownerId,
      register: (definition) => {
        usable();
        const entry = this.#admit(definition, ownerId);
        this.#changed([entry], [], []);
        return entry.descriptor;
      },
      update: (definition) => {
        usable();
        const old = owned(definition?.id);
        const entry = this.#admit(definition, ownerId, old);
        this.#changed([], [entry], [old]);
        return old.drained;
      },
      unregister: (id) => {
        usable();
        const old = owned(id);
        this.#entries.delete(id);
        this.#bytes -= old.bytes;
        this.#changed([], [], [old]);
        return old.drained;
      },
      describe: () =>
        disposed !== null ? [] : this.#catalog.filter((descriptor) => this.#entries.get(descriptor.id)?.ownerId === ownerId),
      dispose: () => {
        if (disposed !== null) return disposed;
        if (this.#notifying) return Promise.reject(new CapabilityError('busy'));
        const removed = [...this.#entries.values()].filter((entry) => entry.ownerId === ownerId);
        for (const entry of removed) {
          this.#entries.delete(entry.tool.id);
          this.#bytes -= entry.bytes;
        }
        this.#owners.delete(ownerId);
        if (removed.length > 0) this.#changed([], [], removed);
        disposed = Promise.all(removed.map((entry) => entry.drained)).then(() => undefined);
        return disposed;
      },
    };
    return Object.freeze(owner);
  }

  #admit(definition: ToolDefinition, ownerId: string | null, replaces?: Entry): Entry {
    const revision = this.#registrations + 1;
    const { descriptor, bytes } = checkToolDefinition(definition, {
      source: ownerId === null ? 'builtin' : 'extension',
      ...(ownerId === null ? {} : { ownerId }),
      registrationRevision: revision,
    });
    const existing = this.#entries.get(descriptor.id);
    if (existing !== undefined && existing !== replaces) fail('invalid_contract');
    for (const entry of this.#entries.values()) {
      if (entry !== replaces && entry.tool.wireName === descriptor.wireName) fail('invalid_contract');
    }
    if (replaces === undefined && this.#entries.size >= CAPABILITY_LIMITS.maxTools) fail('registry_capacity');
    if (this.#bytes - (replaces?.bytes ?? 0) + bytes > REGISTRY_LIMITS.catalogBytes) fail('registry_capacity');
    this.#registrations = revision;
    const tool: RegisteredTool = Object.freeze({
      ...descriptor,
      ...(definition.timeoutMs !== undefined ? { timeoutMs: definition.timeoutMs } : {}),
      run: definition.run,
      ...(definition.prepare !== undefined ? { prepare: definition.prepare } : {}),
      ...(definition.prepareAsync !== undefined ? { prepareAsync: definition.prepareAsync } : {}),
      ...(definition.describeApproval !== undefined ? { describeApproval: definition.describeApproval } : {}),
    });
    let resolveDrained = () => {};
    const drained = new Promise<void>((resolve) => (resolveDrained = resolve));
    const entry: Entry = {
      tool,
      descriptor,
      bytes,
      controller: new AbortController(),
      running: 0,
      retired: false,
      drained,
      resolveDrained,
      ownerId,
    };
    // An update keeps the id's place in the catalog order (Map keeps the key's position).
    this.#entries.set(descriptor.id, entry);
    this.#byTool.set(tool, entry);
    this.#bytes += bytes - (replaces?.bytes ?? 0);
    return entry;
  }

  #rebuildCatalog(): void {
    this.#catalog = Object.freeze([...this.#entries.values()].map((entry) => entry.descriptor));
  }

  #drain(entry: Entry): void {
    if (this.#draining.get(entry.tool.id) === entry) this.#draining.delete(entry.tool.id);
    entry.resolveDrained();
  }

  #changed(added: Entry[], updated: Entry[], retired: Entry[]): void {
    this.#rebuildCatalog();
    this.#revision += 1;
    const change: ToolsChange = Object.freeze({
      revision: this.#revision,
      added: Object.freeze(added.map((entry) => entry.tool.id)),
      updated: Object.freeze(updated.map((entry) => entry.tool.id)),
      removed: Object.freeze(
        retired.filter((entry) => !this.#entries.has(entry.tool.id)).map((entry) => entry.tool.id),
      ),
    });
    this.#notifying = true;
    try {
      for (const entry of retired) {
        entry.retired = true;
        entry.controller.abort(new CapabilityError('tool_changed'));
        if (entry.running > 0) this.#draining.set(entry.tool.id, entry);
        else entry.resolveDrained();
      }
      for (const listener of [...this.#listeners]) {
        try {
          listener(change);
        } catch {
          // one subscriber's failure does not keep the others uninformed
        }
      }
    } finally {
      this.#notifying = false;
    }
  }
}
