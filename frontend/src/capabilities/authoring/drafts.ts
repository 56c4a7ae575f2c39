// Validated indicator sources waiting to be tested, installed or released.
// A draft belongs to the tool session that validated it (its identity, which
// its app and chart scopes share) and lives while that session's app scope
// does, at most 300 s. Drafts and validations in progress together are
// limited to 8 across the page, so parallel validations cannot exceed it.
//
// Main thread only. Refusals: snapshot_capacity (full, with details),
// snapshot_unavailable (unknown, expired or another session's draft).

import type { ImportPreview } from '../../indicators/library';
import { CapabilityError } from '../../contracts/tools/errors';

export const DRAFT_LIMITS = Object.freeze({ stagedDrafts: 8, lifetimeMs: 300_000 });

export interface IndicatorDraft {
  readonly id: string;
  readonly prepared: ImportPreview;
  readonly owner: object;
  readonly lifetime: AbortSignal;
  readonly expires: number;
}

/** What an approval card shows of a draft. */
export interface DraftSummary {
  draftId: string;
  indicatorId: string;
  indicatorVersion: number;
  disposition: ImportPreview['disposition'];
}

export class IndicatorDrafts {
  readonly #clock: () => number;
  readonly #drafts = new Map<string, IndicatorDraft & { forget(): void }>();
  #validating = 0;

  /** `clock`: monotonic milliseconds. */
  constructor(clock: () => number = () => performance.now()) {
    this.#clock = clock;
  }

  get size(): number {
    return this.#drafts.size;
  }

  /** Drops drafts whose session ended or whose time is up. */
  upkeep(): void {
    const now = this.#clock();
    for (const draft of [...this.#drafts.values()]) if (draft.lifetime.aborted || draft.expires <= now) draft.forget();
  }

  /** Counts a validation in progress; the returned function (idempotent) ends it. */
  reserve(): () => void {
    this.upkeep();
    const inUse = this.#drafts.size + this.#validating;
    if (inUse >= DRAFT_LIMITS.stagedDrafts) {
      throw new CapabilityError('snapshot_capacity', {
        resource: 'indicator_drafts',
        limit: DRAFT_LIMITS.stagedDrafts,
        inUse,
        hint: 'install or release an unused indicator draft',
      });
    }
    this.#validating += 1;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.#validating -= 1;
    };
  }

  /** Registers a draft; it goes when `lifetime` or `call` (the validating call, should it fail later) aborts. */
  add(prepared: ImportPreview, owner: object, lifetime: AbortSignal, call: AbortSignal): IndicatorDraft {
    const id = `indicator-draft-${crypto.randomUUID()}`;
    const forget = () => {
      if (this.#drafts.get(id) !== draft) return;
      this.#drafts.delete(id);
      lifetime.removeEventListener('abort', forget);
      call.removeEventListener('abort', forget);
    };
    const draft = Object.freeze({ id, prepared, owner, lifetime, expires: this.#clock() + DRAFT_LIMITS.lifetimeMs, forget });
    this.#drafts.set(id, draft);
    lifetime.addEventListener('abort', forget);
    call.addEventListener('abort', forget);
    if (lifetime.aborted || call.aborted) forget();
    return draft;
  }

  /** The draft `id` of `owner`, after upkeep. */
  find(id: string, owner: object): IndicatorDraft {
    this.upkeep();
    const draft = this.#drafts.get(id);
    if (draft === undefined || draft.owner !== owner) throw new CapabilityError('snapshot_unavailable');
    return draft;
  }

  remove(id: string): void {
    this.#drafts.get(id)?.forget();
  }

  /** The id, version and disposition of a live draft, or null. */
  summary(id: unknown): DraftSummary | null {
    if (typeof id !== 'string') return null;
    this.upkeep();
    const draft = this.#drafts.get(id);
    if (draft === undefined) return null;
    const { manifest, disposition } = draft.prepared;
    return { draftId: id, indicatorId: manifest.id, indicatorVersion: manifest.indicatorVersion, disposition };
  }
}
