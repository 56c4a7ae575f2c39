// The indicator authoring tools: read the API guide and an installed
// indicator's source, validate a source into a draft, test the draft
// against the current chart, install it or remove an indicator. Drafts live
// in `IndicatorDrafts`; the library, the draft test and the library change
// are the indicator system's (`IndicatorHosts`). A validation or test that
// fails is a result with valid false; refusals are capability errors.

import type { IndicatorHosts } from '../../features/indicator_management/hosts';
import { INDICATOR_GUIDE, INDICATOR_TEMPLATE, scrubPaths } from '../../indicators/authoring_texts';
import { sha256Hex, UserIndicatorLibraryError, type ImportPreview } from '../../indicators/library';
import { PREFLIGHT_LIMITS, type PreflightResult } from '../../indicators/preflight';
import { CapabilityError } from '../../contracts/tools/errors';
import { refuseDirectRun } from '../../contracts/tools/tool';
import { objectSchema, type Schema } from '../../contracts/tools/schema';
import type { PreparedToolChange, ToolDefinition, ToolRunContext } from '../../contracts/tools/tool';
import { format } from '../../i18n/messages';
import { IndicatorDrafts } from './drafts';
import { CAPABILITY_TOOL_MESSAGES as m } from '../messages';

/** What the authoring tools reach of the indicator system. */
export interface IndicatorAuthoringHost {
  /** The open library, or null while it is not ready. */
  library: IndicatorHosts['userLibrary'];
  test: IndicatorHosts['test'];
  prepareChange: IndicatorHosts['prepareChange'];
}

const SOURCE_CHARS = 262_144;
const DEFAULT_FILE_NAME = 'indicator.cvi';

const text = (maxLength: number): Schema => ({ type: 'string', maxLength });
const count: Schema = { type: 'integer', minimum: 0, maximum: Number.MAX_SAFE_INTEGER };
const time: Schema = { type: 'number' };
const bool: Schema = { type: 'boolean' };
const list = (items: Schema, maxItems: number): Schema => ({ type: 'array', items, maxItems });
const oneOf = (...values: string[]): Schema => ({ type: 'string', enum: values });
const DISPOSITION = oneOf('new', 'unchanged', 'replace');
const DRAFT_INPUT = objectSchema({ draftId: text(128) });

const VALIDATE_OUTPUT = objectSchema(
  {
    valid: bool,
    extensionType: oneOf('indicator'),
    stage: oneOf('validate'),
    sourceHash: text(64),
    draftId: text(128),
    indicatorId: text(256),
    indicatorVersion: count,
    manifestJson: text(131_072),
    disposition: DISPOSITION,
    errorCode: text(128),
    field: text(512),
    reason: text(256),
    expected: text(512),
    failureDetail: text(512),
    line: count,
    column: count,
  },
  ['valid', 'extensionType', 'stage', 'sourceHash'],
);

const TIMING = objectSchema({ reason: text(32), durationMs: { type: 'number', minimum: 0 }, budgetMs: { type: 'number', minimum: 0 } });
const POINTER_TIMING = objectSchema({ type: text(16), durationMs: { type: 'number', minimum: 0 }, budgetMs: { type: 'number', minimum: 0 } });
const CONTRIBUTION = objectSchema({ key: text(64), points: count, firstTime: time, lastTime: time, allEmpty: bool }, ['key', 'points', 'allEmpty']);

const TEST_OUTPUT = objectSchema(
  {
    valid: bool,
    extensionType: oneOf('indicator'),
    stage: oneOf('runtime'),
    sourceHash: text(64),
    indicatorId: text(256),
    indicatorVersion: count,
    sampleRows: count,
    coveredReasons: list(oneOf('initial', 'history', 'realtime', 'reconciliation'), 4),
    coveredPointerTypes: list(oneOf('hover', 'click', 'leave'), 3),
    timings: list(TIMING, 4),
    pointerTimings: list(POINTER_TIMING, 3),
    limits: objectSchema(Object.fromEntries(Object.keys(PREFLIGHT_LIMITS).map((key) => [key, count]))),
    logs: list(objectSchema({ phase: oneOf('create', 'update', 'pointer'), message: text(512) }), 512),
    allSeriesEmpty: bool,
    allOutputsEmpty: bool,
    series: list(
      objectSchema(
        { key: text(64), type: text(32), points: count, ready: count, firstReadyTime: time, lastReadyTime: time, allEmpty: bool },
        ['key', 'type', 'points', 'ready', 'allEmpty'],
      ),
      32,
    ),
    markers: list(CONTRIBUTION, 256),
    barStyles: list(CONTRIBUTION, 256),
    canvases: list(objectSchema({ key: text(64), commands: count, allEmpty: bool }), 8),
    panels: list(objectSchema({ key: text(64), columns: count, rows: count, cells: count, allEmpty: bool }), 8),
    failurePhase: text(64),
    errorCode: text(128),
    failureDetail: text(512),
  },
  [
    'valid',
    'extensionType',
    'stage',
    'sourceHash',
    'indicatorId',
    'indicatorVersion',
    'sampleRows',
    'coveredReasons',
    'coveredPointerTypes',
    'timings',
    'pointerTimings',
    'limits',
  ],
);

const CHANGE_OUTPUT = objectSchema({ indicatorId: text(256), indicatorVersion: count, state: oneOf('installed', 'removed') });

/** Errors of the library and the indicator host as the tools report them. */
export function authoringError(error: unknown): CapabilityError {
  if (error instanceof CapabilityError) return error;
  if (error instanceof UserIndicatorLibraryError) {
    if (error.code === 'stale_import_preview') return new CapabilityError('state_conflict');
    if (error.code.includes('limit_exceeded')) return new CapabilityError('session_capacity');
    return new CapabilityError('invalid_request');
  }
  return new CapabilityError('storage_failed');
}

async function mapped<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error) {
    throw authoringError(error);
  }
}


/** The diagnostics of a failed validation, cut to their limits and without local paths. */
function validationFailure(error: UserIndicatorLibraryError) {
  return {
    errorCode: error.code.slice(0, 128),
    ...(error.field !== undefined ? { field: error.field.slice(0, 512) } : {}),
    ...(error.reason !== undefined ? { reason: error.reason.slice(0, 256) } : {}),
    ...(error.expected !== undefined ? { expected: error.expected.slice(0, 512) } : {}),
    failureDetail: scrubPaths(error.failureDetail ?? error.message, 512),
    ...(Number.isSafeInteger(error.line) && error.line! >= 0 ? { line: error.line } : {}),
    ...(Number.isSafeInteger(error.column) && error.column! >= 0 ? { column: error.column } : {}),
  };
}

/** The test report in the tool's shape: summaries when valid, the failure otherwise; logs in both. */
function testOutput(prepared: ImportPreview, result: PreflightResult) {
  const summaries = result as PreflightResult & {
    series?: unknown[];
    markers?: unknown[];
    barStyles?: unknown[];
    canvases?: unknown[];
    panels?: unknown[];
    allSeriesEmpty?: boolean;
    allOutputsEmpty?: boolean;
  };
  const base = {
    valid: result.valid,
    extensionType: 'indicator',
    stage: 'runtime',
    sourceHash: prepared.sourceHash,
    indicatorId: prepared.manifest.id,
    indicatorVersion: prepared.manifest.indicatorVersion,
    sampleRows: result.sampleRows,
    coveredReasons: result.coveredReasons.slice(0, 4),
    coveredPointerTypes: result.coveredPointerTypes.slice(0, 3),
    timings: result.timings.slice(0, 4).map(({ reason, durationMs, budgetMs }) => ({ reason, durationMs, budgetMs })),
    pointerTimings: result.pointerTimings.slice(0, 3).map(({ type, durationMs, budgetMs }) => ({ type, durationMs, budgetMs })),
    limits: result.limits,
    logs: result.logs.slice(0, 512).map((log) => ({ phase: log.phase, message: scrubPaths(log.message, 512) })),
  };
  if (!result.valid) {
    return {
      ...base,
      failurePhase: (result.failurePhase ?? 'runtime').slice(0, 64),
      errorCode: (result.errorCode ?? 'runtime_failed').slice(0, 128),
      ...(result.failureDetail ? { failureDetail: scrubPaths(result.failureDetail, 512) } : {}),
    };
  }
  return {
    ...base,
    allSeriesEmpty: summaries.allSeriesEmpty ?? true,
    allOutputsEmpty: summaries.allOutputsEmpty ?? true,
    series: (summaries.series ?? []).slice(0, 32),
    markers: (summaries.markers ?? []).slice(0, 256),
    barStyles: (summaries.barStyles ?? []).slice(0, 256),
    canvases: (summaries.canvases ?? []).slice(0, 8),
    panels: (summaries.panels ?? []).slice(0, 8),
  };
}

const DISPOSITION_TEXT = { new: m.dispositionNew, replace: m.dispositionReplace, unchanged: m.dispositionUnchanged } as const;

/** What an outside client's install card shows: the draft's indicator, version and disposition. */
export function installApprovalLines(drafts: IndicatorDrafts, input: unknown): string[] {
  const draftId = (input as { draftId?: unknown } | null)?.draftId;
  const summary = drafts.summary(draftId);
  if (summary === null) return [format(m.approvalDraftGone, { draftId: String(draftId ?? '') })];
  return [
    format(m.approvalDraft, { draftId: summary.draftId }),
    format(m.approvalIndicator, { indicatorId: summary.indicatorId, indicatorVersion: summary.indicatorVersion }),
    format(m.approvalDisposition, { disposition: DISPOSITION_TEXT[summary.disposition] }),
  ];
}

/** The seven authoring tools in catalog order; `drafts` is shared with the approval cards. */
export function createIndicatorAuthoringTools(host: IndicatorAuthoringHost, drafts: IndicatorDrafts = new IndicatorDrafts()): ToolDefinition[] {
  const openLibrary = () => host.library() ?? fail('data_not_ready');
  const lookup = (draftId: string, ctx: ToolRunContext) => {
    ctx.checkpoint();
    return drafts.find(draftId, ctx.session.sessionIdentity);
  };

  async function validate(input: { source: string; fileName?: string }, ctx: ToolRunContext) {
    const library = openLibrary();
    const release = drafts.reserve();
    try {
      const sourceHash = await sha256Hex(input.source);
      let prepared: ImportPreview;
      try {
        prepared = await library.prepareImport(input.fileName ?? DEFAULT_FILE_NAME, new TextEncoder().encode(input.source));
      } catch (error) {
        if (!(error instanceof UserIndicatorLibraryError)) throw authoringError(error);
        ctx.checkpoint();
        return { valid: false, extensionType: 'indicator', stage: 'validate', sourceHash, ...validationFailure(error) };
      }
      ctx.checkpoint();
      const draft = drafts.add(prepared, ctx.session.sessionIdentity, ctx.session.signal, ctx.signal);
      return {
        valid: true,
        extensionType: 'indicator',
        stage: 'validate',
        sourceHash,
        draftId: draft.id,
        indicatorId: prepared.manifest.id,
        indicatorVersion: prepared.manifest.indicatorVersion,
        manifestJson: JSON.stringify(prepared.manifest),
        disposition: prepared.disposition,
      };
    } finally {
      release();
    }
  }

  async function install(input: { draftId: string; applyToExisting?: boolean }, ctx: ToolRunContext): Promise<PreparedToolChange> {
    const draft = lookup(input.draftId, ctx);
    const change = await mapped(() => host.prepareChange(draft.prepared, draft.prepared.manifest.id, input.applyToExisting ?? true, ctx));
    let committed = false;
    return {
      result: change.result,
      commit: async () => {
        await mapped(() => change.commit());
        committed = true;
      },
      rollback: async () => {
        await mapped(() => change.rollback());
        committed = false;
      },
      dispose: () => {
        change.dispose();
        // An installed draft is used up; a refused or failed one stays for another try.
        if (committed) drafts.remove(draft.id);
      },
    };
  }

  async function remove(input: { indicatorId: string }, ctx: ToolRunContext): Promise<PreparedToolChange> {
    const change = await mapped(() => host.prepareChange(null, input.indicatorId, false, ctx));
    return {
      result: change.result,
      commit: () => mapped(() => change.commit()),
      rollback: () => mapped(() => change.rollback()),
      dispose: () => change.dispose(),
    };
  }

  const app = { version: 1, scope: 'app', effect: 'read' } as const;
  return [
    {
      ...app,
      id: 'cv.indicator.guide',
      description:
        'Read the actual supported .cvi indicator API and a complete working template. Use this before generating or editing a user indicator.',
      inputSchema: objectSchema({}),
      outputSchema: objectSchema({ api: text(32_768), template: text(32_768) }),
      run: () => ({ api: INDICATOR_GUIDE, template: INDICATOR_TEMPLATE }),
    },
    {
      ...app,
      id: 'cv.indicator.source',
      description:
        'Read source of one imported user indicator for a requested modification. This never reads application source, arbitrary files, or credentials.',
      inputSchema: objectSchema({ indicatorId: text(256) }),
      outputSchema: objectSchema({
        indicatorId: text(256),
        indicatorVersion: count,
        fileName: text(256),
        sourceHash: text(64),
        source: text(SOURCE_CHARS),
      }),
      run: async (raw: unknown, ctx: ToolRunContext) => {
        const { indicatorId } = raw as { indicatorId: string };
        const record = await mapped(() => openLibrary().get(indicatorId));
        ctx.checkpoint();
        if (record === null) fail('field_unavailable');
        return {
          indicatorId: record.id,
          indicatorVersion: record.indicatorVersion,
          fileName: `${record.id}.cvi`,
          sourceHash: record.sourceHash,
          source: record.source,
        };
      },
    },
    {
      ...app,
      id: 'cv.indicator.validate',
      timeoutMs: 10_000,
      description:
        'Validate .cvi source in an isolated Worker, without installation or chart changes. valid=false returns errorCode plus available field/reason/expected/failureDetail/line/column repair diagnostics. For chart use, pass the resulting draftId to cv_indicator_test before installation.',
      inputSchema: objectSchema({ source: text(SOURCE_CHARS), fileName: text(256) }, ['source']),
      outputSchema: VALIDATE_OUTPUT,
      run: (input, ctx) => validate(input as { source: string; fileName?: string }, ctx),
    },
    {
      ...app,
      id: 'cv.indicator.draft_release',
      description:
        'Release one session-owned validated indicator draft that will not be installed. Use this after a failed test or abandoned edit so iterative development does not retain draft capacity.',
      inputSchema: DRAFT_INPUT,
      outputSchema: objectSchema({ released: bool }),
      run: (input, ctx) => {
        drafts.remove(lookup((input as { draftId: string }).draftId, ctx).id);
        return { released: true };
      },
    },
    {
      ...app,
      id: 'cv.indicator.test',
      scope: 'chart',
      title: m.toolIndicatorTest,
      // The draft's data windows load first; the replay alone may then take 4000 + 2000 + 500 + 3000 + 3 × 500 ms.
      timeoutMs: 120_000,
      description:
        'Run one validated .cvi draft against the current chart retained OHLCV history in the existing isolated execution Worker. Replays initial → history → realtime → reconciliation in one persistent runtime instance. Pointer phases run only when an interactive target exists and lifecycle.onPointer is implemented. Catchable callback failures retain bounded context.log entries written before the error. This never installs the draft or changes chart state; valid=false is a runtime repair diagnostic.',
      inputSchema: DRAFT_INPUT,
      outputSchema: TEST_OUTPUT,
      run: async (input, ctx) => {
        const draft = lookup((input as { draftId: string }).draftId, ctx);
        const result = await mapped(() => host.test(draft.prepared, ctx));
        ctx.checkpoint();
        return testOutput(draft.prepared, result);
      },
    },
    {
      id: 'cv.indicator.install',
      version: 1,
      scope: 'app',
      effect: 'write',
      timeoutMs: 15_000,
      needsApproval: true,
      description:
        'Install a validated user indicator draft. For “modify the existing indicator”, keep the same indicator id, increment indicatorVersion, and use applyToExisting=true so compatible current instances migrate in place; do not add a duplicate instance afterward unless the user asks for another copy. Add a new chart instance with cv_indicator_add only when needed. No application source changes.',
      inputSchema: objectSchema({ draftId: text(128), applyToExisting: bool }, ['draftId']),
      outputSchema: CHANGE_OUTPUT,
      run: refuseDirectRun,
      prepareAsync: (input, ctx) => install(input as { draftId: string; applyToExisting?: boolean }, ctx),
    },
    {
      id: 'cv.indicator.library_remove',
      version: 1,
      scope: 'app',
      effect: 'write',
      needsApproval: true,
      description:
        'Remove one imported user indicator from the library and stop its instances. Preserve their saved parameters as unresolved so reimporting the same source can recover them. Built-in indicators are not deleted.',
      inputSchema: objectSchema({ indicatorId: text(256) }),
      outputSchema: CHANGE_OUTPUT,
      run: refuseDirectRun,
      prepareAsync: (input, ctx) => remove(input as { indicatorId: string }, ctx),
    },
  ];
}

function fail(code: string): never {
  throw new CapabilityError(code);
}
