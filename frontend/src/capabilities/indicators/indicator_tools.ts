// The indicator tools: read the installed definitions, the chart's instances
// and the user library, and change instances (add, remove, inputs,
// visibility, retry) through the indicator host's prepared changes, whose
// commit and rollback the tool session drives. Inputs texts are checked by
// the host (`checkIndicatorInputs`), so a refusal names the input and why.

import type { IndicatorChange, IndicatorDefinitionView, IndicatorHosts, InstanceDetail } from '../../features/indicator_management/hosts';
import { localizedText } from '../../indicators/input_form';
import type { LibraryRecord } from '../../indicators/library';
import { canonicalJson } from '../../contracts/tools/canonical';
import { CapabilityError } from '../../contracts/tools/errors';
import { refuseDirectRun } from '../../contracts/tools/tool';
import { objectSchema, type Schema } from '../../contracts/tools/schema';
import type { PreparedToolChange, ToolDefinition, ToolRunContext } from '../../contracts/tools/tool';
import { mappedPageOf, pageSchema, readTool } from '../market/market_tools';
import { CAPABILITY_TOOL_MESSAGES } from '../messages';

export const INDICATOR_TOOL_LIMITS = Object.freeze({
  pageItems: 100,
  givenInputsBytes: 32768,
  inputsJsonBytes: 131072,
  nameLength: 8192,
  descriptionLength: 16384,
  authorLength: 512,
});

/** What the indicator tools reach of the indicator system. */
export type IndicatorToolsHost = Pick<
  IndicatorHosts,
  'definitions' | 'instances' | 'library' | 'indicatorsReady' | 'prepareIndicator' | 'indicatorInputs'
>;

const text = (maxLength = 256): Schema => ({ type: 'string', maxLength });
const int = (minimum: number, maximum = Number.MAX_SAFE_INTEGER): Schema => ({ type: 'integer', minimum, maximum });
const bool: Schema = { type: 'boolean' };
const runtimeKind: Schema = { type: 'string', enum: ['trusted', 'user'] };
const PAGE_INPUT = objectSchema({ offset: int(0), limit: int(1, INDICATOR_TOOL_LIMITS.pageItems) }, []);

const DEFINITION_SCHEMA = objectSchema({
  id: text(),
  name: text(INDICATOR_TOOL_LIMITS.nameLength),
  indicatorVersion: int(0),
  runtimeKind,
  description: text(INDICATOR_TOOL_LIMITS.descriptionLength),
  author: text(INDICATOR_TOOL_LIMITS.authorLength),
  inputsJson: text(INDICATOR_TOOL_LIMITS.inputsJsonBytes),
});

const INSTANCE_SCHEMA = objectSchema(
  {
    instanceId: text(),
    indicatorId: text(),
    indicatorVersion: int(0),
    runtimeKind,
    visible: bool,
    running: bool,
    failed: bool,
    inputsJson: text(INDICATOR_TOOL_LIMITS.inputsJsonBytes),
    sourceHash: text(64),
    failurePhase: text(64),
    failureCode: text(128),
    failureDetail: text(512),
  },
  ['instanceId', 'indicatorId', 'indicatorVersion', 'runtimeKind', 'visible', 'running', 'failed', 'inputsJson'],
);

const CHANGE_SCHEMA = objectSchema({
  instanceId: text(),
  indicatorId: text(),
  state: { type: 'string', enum: ['configured', 'removed', 'hidden', 'visible'] },
});

/** Canonical JSON of an inputs object; one beyond the limit is "invalid_output". */
function inputsText(inputs: unknown): string {
  try {
    return canonicalJson(inputs, INDICATOR_TOOL_LIMITS.inputsJsonBytes).text;
  } catch {
    throw new CapabilityError('invalid_output');
  }
}

/** A library record as a definition item, in the app's language when it is installed. */
function libraryItem(record: LibraryRecord, installed: IndicatorDefinitionView | undefined) {
  const { manifest } = record;
  return {
    id: record.id,
    name: installed?.name ?? localizedText(manifest.name, 'en-US'),
    indicatorVersion: record.indicatorVersion,
    runtimeKind: 'user',
    description: installed?.description ?? (manifest.description === undefined ? '' : localizedText(manifest.description, 'en-US')),
    author: manifest.author ?? '',
    inputsJson: inputsText(manifest.inputs),
  };
}

/** Definitions, instances and library, listed with the market reads. */
export function indicatorReadTools(host: IndicatorToolsHost): ToolDefinition[] {
  const ready = () => host.indicatorsReady();
  const base = { version: 1, effect: 'read', scope: 'app', inputSchema: PAGE_INPUT } as const;
  type PageInput = { offset?: number; limit?: number };
  return [
    {
      ...base,
      id: 'cv.indicator.definitions',
      description:
        'List available built-in and imported indicator definitions and their input schemas (inputsJson). Does not return or execute source code.',
      outputSchema: pageSchema(DEFINITION_SCHEMA),
      run: readTool((input: PageInput) => {
        const item = (definition: IndicatorDefinitionView) => ({
          id: definition.id,
          name: definition.name,
          indicatorVersion: definition.indicatorVersion,
          runtimeKind: definition.runtimeKind,
          description: definition.description,
          author: definition.author,
          inputsJson: inputsText(definition.inputs),
        });
        return { ...mappedPageOf(host.definitions(), input, 'installed-definitions', item), ready: ready() };
      }),
    },
    {
      ...base,
      id: 'cv.indicator.instances',
      scope: 'chart',
      description:
        'Read current chart indicator instances, visibility, failure state and input values (inputsJson). Requires the exact chart context.',
      outputSchema: pageSchema(INSTANCE_SCHEMA),
      run: readTool((input: PageInput) => {
        const versions = new Map(host.definitions().map((definition) => [definition.id, definition.indicatorVersion]));
        const item = (instance: InstanceDetail) => ({
          instanceId: instance.instanceId,
          indicatorId: instance.indicatorId,
          indicatorVersion: versions.get(instance.indicatorId) ?? 0,
          runtimeKind: instance.runtimeKind,
          visible: instance.visible,
          running: instance.running,
          failed: instance.failed,
          inputsJson: inputsText(instance.inputs),
          ...(instance.sourceHash ? { sourceHash: instance.sourceHash } : {}),
          ...(instance.failurePhase ? { failurePhase: instance.failurePhase.slice(0, 64) } : {}),
          ...(instance.failureCode ? { failureCode: instance.failureCode.slice(0, 128) } : {}),
          ...(instance.failureDetail ? { failureDetail: instance.failureDetail.slice(0, 512) } : {}),
        });
        return { ...mappedPageOf(host.instances(), input, 'current-chart-instances', item), ready: ready() };
      }),
    },
    {
      ...base,
      id: 'cv.indicator.library',
      description:
        'Read imported user indicator library metadata only. ready=false means initialization is incomplete/unavailable, not an empty user library.',
      outputSchema: pageSchema(DEFINITION_SCHEMA),
      run: readTool((input: PageInput) => {
        const library = host.library();
        const installed = new Map(host.definitions().map((definition) => [definition.id, definition]));
        const item = (record: LibraryRecord) => libraryItem(record, installed.get(record.id));
        return { ...mappedPageOf(library.records, input, 'user-library', item), ready: library.ready };
      }),
    },
  ];
}

/** The instance changes, then the inputs reader, listed after the watchlist writes. */
export function indicatorWriteTools(host: IndicatorToolsHost): ToolDefinition[] {
  const write = { version: 1, effect: 'write', scope: 'chart', outputSchema: CHANGE_SCHEMA, run: refuseDirectRun } as const;
  const given = text(INDICATOR_TOOL_LIMITS.givenInputsBytes);
  const m = CAPABILITY_TOOL_MESSAGES;
  const prepare =
    (op: 'add' | 'remove' | 'inputs' | 'visibility' | 'retry') =>
    (input: unknown, ctx: ToolRunContext): Promise<PreparedToolChange> =>
      host.prepareIndicator({ ...(input as object), op } as IndicatorChange, ctx);
  return [
    {
      ...write,
      id: 'cv.indicator.add',
      title: m.toolIndicatorAdd,
      description:
        'Add an installed indicator to this chart. Omitted inputs use its defaults; inputsJson is a JSON object of parameter values, never code.',
      inputSchema: objectSchema({ indicatorId: text(), inputsJson: given, visible: bool }, ['indicatorId']),
      prepareAsync: prepare('add'),
    },
    {
      ...write,
      id: 'cv.indicator.remove',
      title: m.toolIndicatorRemove,
      description: 'Remove one indicator instance, leaving its installed definition and unrelated indicators unchanged.',
      inputSchema: objectSchema({ instanceId: text() }),
      prepareAsync: prepare('remove'),
    },
    {
      ...write,
      id: 'cv.indicator.inputs_set',
      title: m.toolIndicatorInputsSet,
      description:
        'Update specified parameters of an existing indicator. Preserve its identity, other parameters, visibility and pane layout.',
      inputSchema: objectSchema({ instanceId: text(), inputsJson: given }),
      prepareAsync: prepare('inputs'),
    },
    {
      ...write,
      id: 'cv.indicator.visibility',
      title: m.toolIndicatorVisibility,
      description: 'Show or hide one indicator without deleting its parameters or definition.',
      inputSchema: objectSchema({ instanceId: text(), visible: bool }),
      prepareAsync: prepare('visibility'),
    },
    {
      ...write,
      id: 'cv.indicator.retry',
      title: m.toolIndicatorRetry,
      description: 'Retry one failed installed indicator in its current chart context. No source modification.',
      inputSchema: objectSchema({ instanceId: text() }),
      prepareAsync: prepare('retry'),
    },
    {
      id: 'cv.indicator.inputs_get',
      version: 1,
      effect: 'read',
      scope: 'chart',
      title: m.toolIndicatorInputsGet,
      description: 'Read current parameter values and the installed parameter schema for one chart indicator.',
      inputSchema: objectSchema({ instanceId: text() }),
      outputSchema: objectSchema({
        instanceId: text(),
        indicatorId: text(),
        inputsJson: text(INDICATOR_TOOL_LIMITS.givenInputsBytes),
        schemaJson: text(INDICATOR_TOOL_LIMITS.inputsJsonBytes),
      }),
      run: readTool((input: { instanceId: string }) => {
        const read = host.indicatorInputs(input.instanceId);
        return { ...read, inputsJson: inputsText(JSON.parse(read.inputsJson)), schemaJson: inputsText(JSON.parse(read.schemaJson)) };
      }),
    },
  ];
}
