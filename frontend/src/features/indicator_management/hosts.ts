// What the capability tools reach of the indicator system: readers of the
// definitions, instances and library, the instance change operation, the
// inputs reader, and the library change and draft test of the authoring
// tools. Every change follows prepare, commit, rollback: prepare only checks
// and remembers; commit refuses with state_conflict when the indicator
// workspace (revision or stored text) or the user definition changed since
// prepare; rollback puts back the instance, order and stored text its commit
// replaced, byte for byte (with the chart preferences' built-in marks), and
// only over the state that commit left.
//
// Main thread only. Codes: invalid_request, field_unavailable,
// data_not_ready, busy, state_conflict, indicator_failed (plus whatever the
// session's checkpoint throws).

import { requireChartContext, sameChartContext, type ChartContext } from '../../contracts/tools/context';
import { CapabilityError } from '../../contracts/tools/errors';
import type { ToolRunContext } from '../../contracts/tools/tool';
import { localizedText } from '../../indicators/input_form';
import type { ImportPreview, LibraryRecord, UserIndicatorLibrary } from '../../indicators/library';
import type { PreflightResult } from '../../indicators/preflight';
import { INDICATOR_INSTANCES_KEY, type InstanceEntry } from '../../indicators/saved_instances';
import type { FailureRecord, IndicatorManagement, InstanceView, LibraryChange } from './management';

/** The part of a tool call the operations use. */
export type HostSession = Pick<ToolRunContext, 'checkpoint' | 'signal'>;

export type IndicatorChange =
  | { op: 'add'; indicatorId: string; inputsJson?: string; visible?: boolean }
  | { op: 'remove'; instanceId: string }
  | { op: 'visibility'; instanceId: string; visible: boolean }
  | { op: 'inputs'; instanceId: string; inputsJson: string }
  | { op: 'retry'; instanceId: string };

export interface IndicatorChangeResult {
  instanceId: string;
  indicatorId: string;
  state: 'removed' | 'visible' | 'hidden' | 'configured';
}

export interface PreparedIndicatorChange {
  result: IndicatorChangeResult;
  commit(): Promise<void>;
  rollback(): Promise<void>;
}

export interface IndicatorDefinitionView {
  id: string;
  name: string;
  runtimeKind: 'trusted' | 'user';
  indicatorVersion: number;
  inputs: Readonly<Record<string, unknown>>;
  description: string;
  author: string;
}

/**
 * Checks an inputs text against a definition's inputs and the instance's
 * current values and answers the inputs to run with; throws
 * CapabilityError("invalid_request").
 */
export type CheckIndicatorInputs = (
  inputsJson: string,
  schema: Readonly<Record<string, unknown>>,
  current?: Readonly<Record<string, unknown>>,
) => Record<string, unknown>;

export interface IndicatorHostDeps {
  management: IndicatorManagement;
  storage: { getItem(key: string): string | null };
  /** Whether the chart displays the current selection generation. */
  displayed(): boolean;
  /** The chart's capability context, which a draft test must still be about. */
  currentContext(): ChartContext;
  /** The capability layer's inputs check (this layer sits below it). */
  checkInputs: CheckIndicatorInputs;
}

/** An instance with what the tools show of its source and last failure. */
export interface InstanceDetail extends InstanceView {
  sourceHash?: string;
  failurePhase?: string;
  failureCode?: string;
  failureDetail?: string;
}

/** The indicator hosts the market read, write and authoring tool families call. */
export interface IndicatorHosts {
  definitions(): IndicatorDefinitionView[];
  instances(): InstanceDetail[];
  library(): { ready: boolean; records: LibraryRecord[] };
  indicatorsReady(): boolean;
  prepareIndicator(change: IndicatorChange, session: HostSession): Promise<PreparedIndicatorChange>;
  indicatorInputs(instanceId: string): { instanceId: string; indicatorId: string; inputsJson: string; schemaJson: string };
  /** The open library, or null before it is open. */
  userLibrary(): UserIndicatorLibrary | null;
  test(draft: ImportPreview, session: HostSession & Pick<ToolRunContext, 'context'>): Promise<PreflightResult>;
  prepareChange(draft: ImportPreview | null, indicatorId: string, applyToChart: boolean, session: HostSession): Promise<LibraryChange>;
}

const fail = (code: string): never => {
  throw new CapabilityError(code);
};

export function createIndicatorHosts(deps: IndicatorHostDeps): IndicatorHosts {
  const { management } = deps;
  const { checkInputs } = deps;
  const instance = (id: string) => management.instances().find((view) => view.instanceId === id);
  const definition = (id: string) => management.indicators().find((entry) => entry.id === id);

  function definitions(): IndicatorDefinitionView[] {
    return management.indicators().map((entry) => {
      const manifest = management.records.get(entry.id)?.manifest as { description?: unknown; author?: unknown } | undefined;
      const text = (value: unknown) => (value === undefined ? '' : localizedText(value as never, management.locale));
      return { ...entry, description: text(manifest?.description), author: typeof manifest?.author === 'string' ? manifest.author : '' };
    });
  }

  /** Everything prepare and commit both require. */
  function checkChange(change: IndicatorChange) {
    if (management.busy) fail('busy');
    if (!management.restored || !deps.displayed()) fail('data_not_ready');
    const current = change.op === 'add' ? undefined : instance(change.instanceId);
    if (change.op !== 'add' && current === undefined) fail('field_unavailable');
    const indicatorId = change.op === 'add' ? change.indicatorId : current!.indicatorId;
    const entry = definition(indicatorId) ?? fail('field_unavailable');
    if (change.op !== 'remove' && !management.isApplicable(entry)) fail('field_unavailable');
    return { current, entry, indicatorId };
  }

  async function prepareIndicator(change: IndicatorChange, session: HostSession): Promise<PreparedIndicatorChange> {
    session.checkpoint();
    const { current, entry, indicatorId } = checkChange(change);
    const inputs =
      change.op === 'add' ? checkInputs(change.inputsJson ?? '{}', entry.inputs) : change.op === 'inputs' ? checkInputs(change.inputsJson, entry.inputs, current!.inputs) : null;
    const revision = management.revision;
    const storedText = deps.storage.getItem(INDICATOR_INSTANCES_KEY);
    const order = [...management.displayOrder];
    const sourceHash = management.records.get(indicatorId)?.sourceHash ?? null;
    const before: InstanceEntry | null = current === undefined ? null : management.entryOf(current.instanceId);
    const failure: FailureRecord | undefined = current === undefined ? undefined : management.failures.get(current.instanceId);
    const marks = management.marksSnapshot();
    const state: IndicatorChangeResult['state'] =
      change.op === 'remove' ? 'removed' : change.op === 'visibility' ? (change.visible ? 'visible' : 'hidden') : 'configured';
    let instanceId = current?.instanceId ?? management.freeInstanceId(indicatorId);
    // The revision the commit left; a rollback accepts only that state.
    let committedRevision: number | null = null;

    return {
      result: { instanceId, indicatorId, state },
      async commit() {
        session.checkpoint();
        if (management.busy) fail('busy');
        const unchanged =
          management.revision === revision &&
          deps.storage.getItem(INDICATOR_INSTANCES_KEY) === storedText &&
          (management.records.get(indicatorId)?.sourceHash ?? null) === sourceHash;
        if (!unchanged) fail('state_conflict');
        committedRevision = management.revision;
        if ((change.op === 'inputs' || change.op === 'retry') && before !== null) management.restorePanes(instanceId, before.panes);
        if (change.op === 'add') {
          instanceId = management.addInstance(indicatorId, inputs!);
          if (change.visible === false) management.setVisible(instance(instanceId)!, false);
        } else if (change.op === 'remove') management.removeInstance(current!);
        else if (change.op === 'visibility') management.setVisible(current!, change.visible);
        else if (change.op === 'inputs') management.updateInputs(current!, inputs!);
        else management.retry(current!);
        committedRevision = management.revision;
        if (change.op !== 'remove') {
          const after = instance(instanceId);
          if (after === undefined || after.failed || !after.running) fail('indicator_failed');
        }
      },
      async rollback() {
        if (committedRevision === null) return;
        if (management.revision !== committedRevision) fail('state_conflict');
        committedRevision = null;
        management.discard(instanceId);
        if (before !== null) management.reinstate(before, failure);
        management.restoreWorkspace(order, storedText);
        management.restoreMarks(marks);
      },
    };
  }

  return {
    definitions,
    instances: () =>
      management.instances().map((view) => {
        const sourceHash = management.records.get(view.indicatorId)?.sourceHash;
        const failure = management.failures.get(view.instanceId);
        return {
          ...view,
          ...(view.runtimeKind === 'user' && sourceHash ? { sourceHash } : {}),
          ...(failure?.phase ? { failurePhase: failure.phase } : {}),
          ...(failure?.code ? { failureCode: failure.code } : {}),
          ...(failure?.failureDetail ? { failureDetail: failure.failureDetail } : {}),
        };
      }),
    library: () => ({ ready: management.restored && management.library !== null, records: [...management.records.values()] }),
    indicatorsReady: () => management.restored,
    prepareIndicator,
    indicatorInputs(instanceId) {
      const view = instance(instanceId) ?? fail('field_unavailable');
      const entry = definition(view.indicatorId) ?? fail('field_unavailable');
      return { instanceId, indicatorId: view.indicatorId, inputsJson: JSON.stringify(view.inputs), schemaJson: JSON.stringify(entry.inputs) };
    },
    userLibrary: () => management.library,
    test: async (draft, session) => {
      if (!sameChartContext(requireChartContext(session.context), deps.currentContext())) fail('context_stale');
      if (!deps.displayed()) fail('data_not_ready');
      const current = () => {
        session.checkpoint();
        if (!sameChartContext(requireChartContext(session.context), deps.currentContext())) fail('context_stale');
      };
      return management.test(draft, session.signal, current);
    },
    prepareChange: (draft, indicatorId, applyToChart, session) =>
      management.prepareChange(draft, indicatorId, applyToChart, () => session.checkpoint()),
  };
}
