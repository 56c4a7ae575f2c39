// The drawings of the current scope (provider, symbol, adjustment): loading
// on a chart switch, saving after each user edit through the journal, and
// the undo history. Nothing is saved for a scope before its drawings were
// loaded, a switch writes nothing when the list is unchanged, and a saved
// scope becomes the newest, so the 200-scope limit evicts the least used.

import type { LineTools } from '../../chart/line-tools/line_tools';
import { DrawingHistory, type DrawingHistoryCheckpoint } from '../../chart/drawings/history';
import type { DrawingJournal } from '../../chart/drawings/journal';
import { DRAWING_TOOL_TYPES, canonicalDrawingList, readDrawingStore, writeDrawingStore } from '../../chart/drawings/store';
import { drawingMessages as m } from './messages';

export interface DrawingSessionHost {
  tools: LineTools;
  journal: DrawingJournal;
  /** The current scope key, with provider. */
  scope(): string;
  /** The older key without provider, when the instrument is the primary listing of its symbol. */
  legacyScope(): string | null;
  /** Whether an AI batch is being applied (no undo step then). */
  mutating(): boolean;
  banner(text: string): void;
  /** Re-renders the object manager and the undo buttons. */
  refresh(): void;
  closeProperties(): void;
}

export class DrawingSession {
  readonly #host: DrawingSessionHost;
  scopes: Map<string, string>;
  history = new DrawingHistory('[]');
  /** The scope whose drawings are on the chart; null until loaded. */
  loadedScope: string | null = null;
  restoring = false;
  /** Scopes whose stored list could not be shown: kept stored, the chart shows none of it. */
  readonly #unreadable = new Set<string>();

  constructor(host: DrawingSessionHost) {
    this.#host = host;
    this.scopes = readDrawingStore(host.journal);
  }

  exportText(): string | null {
    return canonicalDrawingList(this.#host.tools.exportLineTools(), DRAWING_TOOL_TYPES);
  }

  /** Stores `text` as the drawings of `scope` (the newest scope). */
  persist(text: string, strict: boolean, scope = this.#host.scope()): boolean {
    const next = new Map(this.scopes);
    next.delete(scope);
    next.set(scope, text);
    if (!strict) this.#take(next, scope);
    let written: boolean;
    try {
      written = writeDrawingStore(this.#host.journal, next, strict);
    } catch (error) {
      // A strict save hands the journal's refusal (such as its capacity) to the caller.
      this.#host.banner(m.saveFailed);
      throw error;
    }
    if (!written) {
      this.#host.banner(m.saveFailed);
      if (strict) throw new Error('drawing_save_failed');
      return false;
    }
    this.#take(next, scope);
    return true;
  }

  /** The map with `scope` saved by the user: what could not be shown there is replaced. */
  #take(scopes: Map<string, string>, scope: string): void {
    this.scopes = scopes;
    this.#unreadable.delete(scope);
  }

  /** Records and saves the chart's drawings after a user edit. */
  record(changedId?: string): void {
    const host = this.#host;
    if (this.restoring || host.mutating() || this.loadedScope !== host.scope()) return;
    const text = this.exportText();
    if (text === null) {
      host.banner(m.exportInvalid);
      return;
    }
    this.history.record(text);
    try {
      host.journal.observe(host.scope(), JSON.parse(text) as Record<string, unknown>[], changedId === undefined ? [] : [changedId]);
    } catch {
      host.banner(m.journalConflict);
      host.refresh();
      return;
    }
    this.persist(text, false);
    host.refresh();
  }

  /**
   * Puts `text` on the chart; on a failed import the drawings before stay.
   * Strict: the journal is told of every drawing; `observed` says whether it agreed.
   */
  restore(text: string, strict = false): { ok: boolean; observed: boolean } {
    const host = this.#host;
    const canonical = canonicalDrawingList(text, DRAWING_TOOL_TYPES);
    if (canonical === null) return { ok: false, observed: false };
    const remembered = host.tools.exportLineTools();
    this.restoring = true;
    let ok = false;
    try {
      host.tools.removeAllLineTools();
      ok = canonical === '[]' || this.#import(canonical);
      if (!ok) {
        host.tools.removeAllLineTools();
        this.#import(remembered);
      }
    } finally {
      this.restoring = false;
    }
    let observed = true;
    if (ok && strict) {
      const list = JSON.parse(canonical) as Record<string, unknown>[];
      try {
        host.journal.observe(host.scope(), list, list.map((record) => String(record.id)));
      } catch {
        observed = false;
        host.banner(m.journalConflict);
      }
    }
    host.closeProperties();
    host.refresh();
    return { ok, observed };
  }

  /** The plug-in's import; a refusal or a throw is false. */
  #import(text: string): boolean {
    try {
      return this.#host.tools.importLineTools(text);
    } catch {
      return false;
    }
  }

  /**
   * Loads the drawings of the current scope and starts its history. A list
   * that cannot be shown leaves the chart empty and stays stored as it was,
   * through saves of other scopes, until the user saves drawings over it
   * here; the drawings of the scope before are never saved under this one.
   */
  load(): void {
    const host = this.#host;
    const scope = host.scope();
    const legacy = host.legacyScope();
    const source = !this.scopes.has(scope) && legacy !== null && this.scopes.has(legacy) ? legacy : scope;
    let text = this.scopes.get(source) ?? '[]';
    if (this.restore(text).ok) {
      if (source !== scope) this.scopes.set(scope, text);
    } else {
      this.#unreadable.add(scope);
      text = '[]';
      this.#clearChart();
      host.banner(m.corruptIgnored);
    }
    this.history = new DrawingHistory(text);
    this.loadedScope = scope;
    host.refresh();
  }

  #clearChart(): void {
    this.restoring = true;
    try {
      this.#host.tools.removeAllLineTools();
    } finally {
      this.restoring = false;
    }
  }

  /** Before the chart switches scope: saves a changed list of the scope on screen. */
  leave(): void {
    this.saveLoaded();
    this.loadedScope = null;
  }

  /** Saves the drawings on screen when they differ from what their scope stored (nothing, when that could not be shown). */
  saveLoaded(): void {
    const scope = this.loadedScope;
    if (scope === null || scope !== this.#host.scope()) return;
    const shown = this.#unreadable.has(scope) ? '[]' : this.scopes.get(scope);
    if (this.exportText() !== shown) this.record();
  }

  /** After bars were written: loads when the scope on screen is not the loaded one. */
  ensureLoaded(): void {
    if (this.loadedScope !== this.#host.scope()) this.load();
  }

  undo(): void {
    this.#step(this.history.undo());
  }

  redo(): void {
    this.#step(this.history.redo());
  }

  #step(text: string | null): void {
    if (text !== null) {
      const { ok, observed } = this.restore(text, true);
      // A refused journal means another window wrote: show the state, write nothing.
      if (ok && observed) this.persist(text, false);
    }
    this.#host.refresh();
  }

  /** The AI host's save: strict, throws "drawing_save_failed". */
  save(text: string): void {
    this.persist(text, true);
  }

  /** Checkpoints the history; the returned function makes it current again. */
  captureUi(): () => void {
    const history = this.history;
    const checkpoint: DrawingHistoryCheckpoint = history.checkpoint();
    return () => {
      this.history = history;
      history.restore(checkpoint);
      this.#host.closeProperties();
      this.#host.refresh();
    };
  }

  /** The AI host's change notice: one history step. */
  changed(): void {
    const text = this.exportText();
    if (text === null) throw new Error('drawing_snapshot_failed');
    this.history.record(text);
    this.#host.closeProperties();
    this.#host.refresh();
  }
}
