// What a tool is: the definition a family hands to the registry, the frozen
// public descriptor built from it, the prepared change every write makes,
// and the tool's name on the MCP wire.

import { canonicalJson } from './canonical';
import type { CapabilityContext } from './context';
import { CapabilityError } from './errors';
import { checkSchema, type Schema } from './schema';

export type ToolEffect = 'read' | 'propose' | 'write';
export type ToolScope = 'app' | 'chart';

/** A scope a call runs in: its signal fires when the scope ends. */
export interface RunScope {
  readonly signal: AbortSignal;
  readonly sessionIdentity: object;
}

/** The second argument of run, prepare and prepareAsync. */
export interface ToolRunContext {
  readonly context: CapabilityContext;
  readonly signal: AbortSignal;
  readonly session: RunScope;
  readonly registration?: RunScope;
  /** Throws the error that ends the call, if any; call between steps and every 256 rows. */
  checkpoint(): void;
}

/** The form of every write: the output, then commit or rollback, then dispose. */
export interface PreparedToolChange {
  result: unknown;
  commit(): unknown;
  rollback(): unknown;
  dispose?(): unknown;
}

/** The `run` of a write tool that works only through prepare, commit and rollback: calling it breaks the contract. */
export function refuseDirectRun(): never {
  throw new CapabilityError('invalid_contract');
}

export interface ToolDefinition {
  id: string;
  version: number;
  title?: string;
  description: string;
  effect: ToolEffect;
  scope?: ToolScope;
  timeoutMs?: number;
  /** Outside clients must have the user approve each call (writes that change what the user made or leave the app). */
  needsApproval?: boolean;
  inputSchema: unknown;
  outputSchema: unknown;
  run(input: unknown, ctx: ToolRunContext): unknown;
  prepare?(input: unknown, ctx: ToolRunContext): PreparedToolChange;
  prepareAsync?(input: unknown, ctx: ToolRunContext): Promise<PreparedToolChange>;
  /**
   * What approving a call will apply, read from the tool's own record for
   * the approval card (the final names, every operation). Runs before the
   * user decides and changes nothing; a call it cannot describe throws and
   * is refused, never applied.
   */
  describeApproval?(input: unknown, ctx: ToolRunContext): unknown;
}

export interface ToolDescriptor {
  readonly id: string;
  readonly version: number;
  readonly description: string;
  readonly wireName: string;
  readonly source: 'builtin' | 'extension';
  readonly ownerId?: string;
  readonly registrationRevision: number;
  readonly title?: string;
  readonly effect: ToolEffect;
  readonly scope?: ToolScope;
  readonly needsApproval?: true;
  readonly inputSchema: Schema;
  readonly outputSchema: Schema;
}

const SEGMENT = '[a-z][a-z0-9_-]*';
const BUILTIN_ID = new RegExp(`^cv\\.${SEGMENT}\\.${SEGMENT}$`);
const EXTENSION_NAME = new RegExp(`^${SEGMENT}$`);
const MAX_ID_LENGTH = 128;
const MAX_WIRE_NAME = 64;
const FNV_OFFSET = 14695981039346656037n;
const FNV_PRIME = 1099511628211n;
const MASK_64 = (1n << 64n) - 1n;

/** The tool's MCP name: dots become "_"; a name above 64 characters is cut and given an FNV-1a suffix. */
export function mcpToolName(id: string): string {
  const underscored = id.replaceAll('.', '_');
  if (underscored.length <= MAX_WIRE_NAME) return underscored;
  let hash = FNV_OFFSET;
  for (let i = 0; i < id.length; i++) hash = ((hash ^ BigInt(id.charCodeAt(i))) * FNV_PRIME) & MASK_64;
  return `${underscored.slice(0, 47)}_${hash.toString(16).padStart(16, '0')}`;
}

export interface DescriptorOrigin {
  source: 'builtin' | 'extension';
  ownerId?: string;
  registrationRevision: number;
}

export interface CheckedTool {
  descriptor: ToolDescriptor;
  /** UTF-8 size of the descriptor's canonical JSON, charged to the catalog. */
  bytes: number;
}

function isText(value: unknown, min: number, max: number): value is string {
  return typeof value === 'string' && value.length >= min && value.length <= max;
}

function isIntegerIn(value: unknown, min: number, max: number): boolean {
  return Number.isSafeInteger(value) && (value as number) >= min && (value as number) <= max;
}

/** Checks a definition in one pass and builds its descriptor; "invalid_contract" on any breach. */
export function checkToolDefinition(definition: ToolDefinition, origin: DescriptorOrigin): CheckedTool {
  const bad = (): never => {
    throw new CapabilityError('invalid_contract');
  };
  if (definition === null || typeof definition !== 'object') bad();
  const { id, version, title, description, effect, scope, timeoutMs, needsApproval } = definition;
  if (!isText(id, 1, MAX_ID_LENGTH)) bad();
  if (origin.source === 'builtin') {
    if (!BUILTIN_ID.test(id)) bad();
  } else {
    const prefix = `user.${origin.ownerId ?? ''}.`;
    if (!id.startsWith(prefix) || !EXTENSION_NAME.test(id.slice(prefix.length))) bad();
  }
  if (!isIntegerIn(version, 1, Number.MAX_SAFE_INTEGER)) bad();
  if (title !== undefined && !(isText(title, 1, 128) && title.trim() !== '')) bad();
  if (!isText(description, 1, 2048)) bad();
  if (effect !== 'read' && effect !== 'propose' && effect !== 'write') bad();
  if (scope !== undefined && scope !== 'app' && scope !== 'chart') bad();
  if (timeoutMs !== undefined && !isIntegerIn(timeoutMs, 1, 120_000)) bad();
  if (needsApproval !== undefined && typeof needsApproval !== 'boolean') bad();
  if (typeof definition.run !== 'function') bad();
  const { prepare, prepareAsync } = definition;
  if (prepare !== undefined && (effect !== 'write' || typeof prepare !== 'function')) bad();
  if (prepareAsync !== undefined && (effect !== 'write' || prepare !== undefined || typeof prepareAsync !== 'function')) {
    bad();
  }
  if (definition.describeApproval !== undefined && typeof definition.describeApproval !== 'function') bad();
  // Writing extension tools always ask the user when an outside client calls them.
  const approval = needsApproval === true || (origin.source === 'extension' && effect === 'write');
  const descriptor: ToolDescriptor = Object.freeze({
    id,
    version,
    description,
    wireName: mcpToolName(id),
    source: origin.source,
    ...(origin.source === 'extension' ? { ownerId: origin.ownerId } : {}),
    registrationRevision: origin.registrationRevision,
    ...(title !== undefined ? { title } : {}),
    effect,
    ...(scope !== undefined ? { scope } : {}),
    ...(approval ? { needsApproval: true as const } : {}),
    inputSchema: checkSchema(definition.inputSchema),
    outputSchema: checkSchema(definition.outputSchema),
  });
  let bytes: number;
  try {
    bytes = canonicalJson(descriptor, 16_777_216).bytes;
  } catch {
    return bad();
  }
  return { descriptor, bytes };
}
