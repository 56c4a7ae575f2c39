// The result family: `cv.result.save_file` delivers a generated text or a
// finished task's artifact as a file under Desktop, Documents or Downloads.
// The native side writes a pending file when the tool prepares and gives it
// its final name only when the session commits; a cancelled or failed call
// rolls the pending file back. The tool never reads, overwrites or deletes.

import type { CommandClient, PreparedResultFile } from '../../bridge/commands';
import { utf8Length } from '../../contracts/tools/canonical';
import {
  CapabilityError,
  objectSchema,
  refuseDirectRun,
  type PreparedToolChange,
  type RunScope,
  type Schema,
  type ToolDefinition,
  type ToolRunContext,
} from '../../contracts/tools';
import { format } from '../../i18n/messages';
import { CAPABILITY_TOOL_MESSAGES as m } from '../messages';

export const RESULT_FILE_MAX_BYTES = 12_582_912;

export const RESULT_FILE_EXTENSIONS = Object.freeze({ markdown: 'md', text: 'txt', csv: 'csv', json: 'json' } as const);

export type ResultFormat = keyof typeof RESULT_FILE_EXTENSIONS;

const DESTINATIONS = ['desktop', 'documents', 'downloads'] as const;
const FORMATS = ['markdown', 'text', 'csv', 'json'] as const;
const FALLBACK_NAME = 'Corvane-result';

export interface ResultFileInput {
  destination: string;
  folder?: string;
  filename: string;
  content: string;
}

/** The native prepare-commit-rollback of result files. */
export interface ResultFilePort {
  prepare(input: ResultFileInput, signal: AbortSignal): Promise<PreparedResultFile>;
  commit(ticket: string): Promise<unknown>;
  rollback(ticket: string): Promise<unknown>;
}

/** A finished task's artifact exported in the wanted format (the task runner supplies it). */
export type TaskArtifactHook = (
  taskId: string,
  artifactId: string,
  format: 'auto' | 'markdown' | 'csv' | 'json',
  session: RunScope,
) => Promise<{ content: string; format: ResultFormat; filename: string }>;

export interface ResultFileDeps {
  port: ResultFilePort;
  taskArtifact?: TaskArtifactHook;
}

export function commandResultFilePort(commands: CommandClient): ResultFilePort {
  return {
    async prepare(input, signal) {
      if (signal.aborted) throw new CapabilityError('cancelled');
      const prepared = await commands.call('ai_result_prepare', { input: { ...input } });
      if (signal.aborted) {
        await commands.call('ai_result_rollback', { ticket: prepared.ticket }).catch(() => {});
        throw new CapabilityError('cancelled');
      }
      return prepared;
    },
    commit: (ticket) => commands.call('ai_result_commit', { ticket }),
    rollback: (ticket) => commands.call('ai_result_rollback', { ticket }),
  };
}

// Backslash, slash, colon, asterisk, question mark, double quote, angle brackets, bar and C0 controls.
const UNSAFE_NAME_CHARS = /[\\/:*?"<>|\u0000-\u001f]/g;
const KNOWN_EXTENSION = /\.(md|txt|csv|json|tsv)$/i;
// Embeddings, overrides, isolates and direction marks reorder how a name reads: "txt.exe" can show as
// "exe.txt". Line and paragraph separators, zero-width characters and the byte order mark break or hide
// inside the line the name is shown on, so a name could imitate another line of the approval card.
const MISLEADING_CHARS = /[\u061c\u200b-\u200f\u2028-\u202e\u2060\u2066-\u2069\ufeff]/;
// The white space the native side trims from a folder, and what it refuses in a part.
const FOLDER_SPACE = '[\\u0009-\\u000d\\u0020\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const FOLDER_TRIM = new RegExp(`^${FOLDER_SPACE}+|${FOLDER_SPACE}+$`, 'g');
const FOLDER_PART_REFUSED = /^[A-Za-z]:|[\u0000-\u001f\u007f-\u009f]/;
const MAX_FOLDER_CHARS = 512;

/** The file name to ask for: cleaned, with the format's extension; misleading characters are refused. */
export function resultFileName(name: unknown, format: ResultFormat, fallback: string): string {
  const given = typeof name === 'string' && name.trim() !== '' ? name.trim() : fallback;
  if (MISLEADING_CHARS.test(given)) throw new CapabilityError('invalid_request');
  const cleaned = given.replace(UNSAFE_NAME_CHARS, '-').replace(/\.+$/, '').trim();
  if (cleaned === '') throw new CapabilityError('invalid_request');
  const extension = RESULT_FILE_EXTENSIONS[format];
  if (cleaned.toLowerCase().endsWith(`.${extension}`)) return cleaned;
  return `${cleaned.replace(KNOWN_EXTENSION, '')}.${extension}`;
}

/**
 * The folder below the destination as it is written: parts split at "/" or
 * "\\", empty and "." parts dropped, joined with "/" ("" for none). A root,
 * "..", a drive, a control or a misleading character is "invalid_request",
 * as the native side would refuse it.
 */
export function resultFolder(folder: unknown): string {
  if (typeof folder !== 'string') return '';
  const trimmed = folder.replace(FOLDER_TRIM, '');
  if (trimmed === '') return '';
  const refuse = (): never => {
    throw new CapabilityError('invalid_request');
  };
  if ([...trimmed].length > MAX_FOLDER_CHARS || trimmed.startsWith('/') || trimmed.startsWith('\\')) refuse();
  if (MISLEADING_CHARS.test(trimmed)) refuse();
  const parts = trimmed.split(/[\\/]/).filter((part) => part !== '');
  if (parts[0] === '.') refuse();
  const kept = parts.filter((part) => part !== '.');
  if (kept.some((part) => part === '..' || FOLDER_PART_REFUSED.test(part))) refuse();
  return kept.join('/');
}

/** What approving a save writes: the final folder and name, the size, the task artifact it comes from. */
export interface SavePlan {
  destination: (typeof DESTINATIONS)[number];
  folder: string;
  filename: string;
  bytes: number;
  taskId?: string;
  artifactId?: string;
}

interface SaveInput {
  source: string;
  destination?: string;
  folder?: string;
  filename?: string;
  format?: string;
  content?: string;
  taskId?: string;
  artifactId?: string;
}

const text = (maxLength: number): Schema => ({ type: 'string', maxLength });

const INPUT_SCHEMA = objectSchema(
  {
    source: { type: 'string', enum: ['text', 'task'] },
    destination: { type: 'string', enum: [...DESTINATIONS] },
    folder: text(512),
    filename: text(180),
    format: { type: 'string', enum: ['auto', ...FORMATS] },
    content: text(RESULT_FILE_MAX_BYTES),
    taskId: text(256),
    artifactId: text(256),
  },
  ['source'],
);

const OUTPUT_SCHEMA = objectSchema({
  saved: { type: 'boolean' },
  destination: { type: 'string', enum: [...DESTINATIONS] },
  path: text(1024),
  filename: text(220),
  bytes: { type: 'integer', minimum: 0, maximum: RESULT_FILE_MAX_BYTES },
  format: { type: 'string', enum: [...FORMATS] },
});

const isFormat = (value: unknown): value is ResultFormat => (FORMATS as readonly unknown[]).includes(value);

async function contentOf(
  input: SaveInput,
  deps: ResultFileDeps,
  ctx: ToolRunContext,
): Promise<{ content: string; format: ResultFormat; filename: string }> {
  if (input.source === 'text') {
    if (typeof input.content !== 'string') throw new CapabilityError('invalid_request');
    const format = isFormat(input.format) ? input.format : 'markdown';
    return { content: input.content, format, filename: resultFileName(input.filename, format, FALLBACK_NAME) };
  }
  if (input.source !== 'task') throw new CapabilityError('invalid_request');
  const { taskArtifact } = deps;
  if (taskArtifact === undefined || typeof input.taskId !== 'string' || typeof input.artifactId !== 'string') {
    throw new CapabilityError('invalid_request');
  }
  const given = input.format;
  const wanted = given === 'markdown' || given === 'csv' || given === 'json' ? given : 'auto';
  const artifact = await taskArtifact(input.taskId, input.artifactId, wanted, ctx.session);
  const filename = typeof input.filename === 'string' ? input.filename : artifact.filename;
  const format = artifact.format;
  return { content: artifact.content, format, filename: resultFileName(filename, format, FALLBACK_NAME) };
}

/** The save a call asks for, checked: the plan the card shows and the content it writes. */
async function plannedSave(
  rawInput: unknown,
  deps: ResultFileDeps,
  ctx: ToolRunContext,
): Promise<{ plan: SavePlan; content: string; format: ResultFormat }> {
  const input = rawInput as SaveInput;
  const destination = DESTINATIONS.find((each) => each === (input.destination ?? 'desktop'));
  if (destination === undefined) throw new CapabilityError('invalid_request');
  const folder = resultFolder(input.folder);
  const { content, format, filename } = await contentOf(input, deps, ctx);
  const bytes = utf8Length(content);
  if (bytes > RESULT_FILE_MAX_BYTES) throw new CapabilityError('invalid_request');
  const task = input.source === 'task' ? { taskId: String(input.taskId), artifactId: String(input.artifactId) } : {};
  return { plan: { destination, folder, filename, bytes, ...task }, content, format };
}

async function prepareSave(rawInput: unknown, deps: ResultFileDeps, ctx: ToolRunContext): Promise<PreparedToolChange> {
  const { plan, content, format } = await plannedSave(rawInput, deps, ctx);
  const { destination, folder, filename } = plan;
  ctx.checkpoint();
  let prepared: PreparedResultFile | null = null;
  try {
    prepared = await deps.port.prepare({ destination, ...(folder ? { folder } : {}), filename, content }, ctx.signal);
    ctx.checkpoint();
  } catch (error) {
    if (prepared !== null) await deps.port.rollback(prepared.ticket).catch(() => {});
    throw error instanceof CapabilityError ? error : new CapabilityError('storage_failed');
  }
  const { ticket } = prepared;
  let settled = false;
  return {
    result: {
      saved: true,
      destination: prepared.destination,
      path: prepared.displayPath,
      filename: prepared.filename,
      bytes: prepared.bytes,
      format,
    },
    async commit() {
      try {
        ctx.checkpoint();
        settled = true;
        await deps.port.commit(ticket);
        ctx.checkpoint();
      } catch {
        throw new CapabilityError('storage_failed');
      }
    },
    async rollback() {
      settled = true;
      try {
        await deps.port.rollback(ticket);
      } catch {
        throw new CapabilityError('rollback_failed');
      }
    },
    // A call that ends before its commit (a late cancel, a refused output) leaves no pending file.
    dispose() {
      if (settled) return;
      settled = true;
      deps.port.rollback(ticket).catch(() => {});
    },
  };
}

/**
 * What the user approves for a save (the plan the tool described): where,
 * in which folder, under which final name and how large, never the content.
 * `translate` renders the page's language (the card is outside text, which
 * the page translator leaves alone). Null for anything that is not a plan.
 */
export function saveFileApprovalLines(applies: unknown, translate: (text: string) => string = (text) => text): string[] | null {
  if (applies === null || typeof applies !== 'object') return null;
  const plan = applies as Partial<SavePlan>;
  const destination = DESTINATIONS.find((each) => each === plan.destination);
  if (destination === undefined || typeof plan.folder !== 'string' || typeof plan.filename !== 'string' || typeof plan.bytes !== 'number') {
    return null;
  }
  const labels: Record<(typeof DESTINATIONS)[number], string> = {
    desktop: m.destinationDesktop,
    documents: m.destinationDocuments,
    downloads: m.destinationDownloads,
  };
  const line = (template: string, params: Record<string, string | number>) => format(translate(template), params);
  const lines = [line(m.approvalDestination, { destination: translate(labels[destination]) })];
  if (plan.folder !== '') lines.push(line(m.approvalFolder, { folder: plan.folder }));
  lines.push(line(m.approvalFilename, { filename: plan.filename }), translate(m.approvalNoOverwrite));
  lines.push(line(m.approvalBytes, { bytes: plan.bytes }));
  if (plan.taskId !== undefined) {
    lines.push(line(m.approvalTaskArtifact, { taskId: String(plan.taskId), artifactId: String(plan.artifactId ?? '') }));
  }
  return lines;
}

export function resultTools(deps: ResultFileDeps): ToolDefinition[] {
  return [
    {
      id: 'cv.result.save_file',
      version: 1,
      title: m.toolSaveFile,
      description:
        'Save a generated analysis or a full task artifact directly to Desktop, Documents, or Downloads. Use source=task for full task results so the model does not need to copy every row. If the user says only save/export this without a destination, prefer desktop. Markdown for narrative documents, CSV for tables, JSON only when requested. Never claim a file was saved unless this tool succeeds. This tool cannot read, overwrite, delete, execute, or access arbitrary paths.',
      effect: 'write',
      scope: 'app',
      timeoutMs: 120_000,
      needsApproval: true,
      inputSchema: INPUT_SCHEMA,
      outputSchema: OUTPUT_SCHEMA,
      run: refuseDirectRun,
      describeApproval: async (input, ctx) => (await plannedSave(input, deps, ctx)).plan,
      prepareAsync: (input, ctx) => prepareSave(input, deps, ctx),
    },
  ];
}
