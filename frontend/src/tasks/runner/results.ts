// The results of one run: one entry per declared output, appended in whole
// calls (a call that breaks any rule or budget keeps nothing), read in
// bounded pages and exported whole. Exports are data, never markup: CSV
// cells that a spreadsheet would read as formulas get an apostrophe, and
// markdown escapes everything a renderer would interpret.

import {
  checkSymbolIdentity,
  copyTaskValue,
  isPlainRecord,
  requireExactFields,
  TASK_LIMITS,
  TaskError,
  utf8Bytes,
  type OutputDeclaration,
  type SymbolIdentity,
} from '../../contracts/tasks';

const BATCHES_PER_CALL = 64;
const TABLE_STRING_CHARS = 16_384;
const FILTER_CHARS = 512;
const REPORT_PAGE = Object.freeze({ defaultLimit: 12_000, maxLimit: 16_000 });
const ROW_PAGE = Object.freeze({ defaultLimit: 100, maxLimit: TASK_LIMITS.pageRows });

export type ExportFormat = 'json' | 'csv' | 'markdown';

export interface PageOptions {
  offset?: unknown;
  limit?: unknown;
  sortBy?: unknown;
  descending?: unknown;
  filter?: unknown;
}

export interface ArtifactPage {
  readonly artifactId: string;
  readonly type: OutputDeclaration['type'];
  readonly title: string;
  readonly total: number;
  readonly matched: number;
  readonly offset: number;
  readonly rows: readonly unknown[];
  readonly text?: string;
  readonly pageUnit: 'rows' | 'characters';
  readonly complete: boolean;
  readonly columns?: OutputDeclaration['columns'];
  readonly nextOffset?: number;
}

export interface ArtifactSummary extends OutputDeclaration {
  readonly rows: number;
  readonly characters: number;
}

interface Artifact {
  readonly declaration: OutputDeclaration;
  readonly rows: unknown[];
  readonly chunks: string[];
  characters: number;
  lastTime: number;
}

interface Staged {
  artifact: Artifact;
  rows: unknown[];
  text: string | null;
}

function invalidOutput(): never {
  throw new TaskError('task_invalid_output');
}

function isIdentity(value: unknown): value is SymbolIdentity {
  return isPlainRecord(value) && typeof value.symbol === 'string' && typeof value.providerId === 'string';
}

function checkTableRow(row: unknown, declaration: OutputDeclaration): unknown {
  const columns = declaration.columns ?? [];
  if (!Array.isArray(row) || row.length !== columns.length) invalidOutput();
  return Object.freeze(
    row.map((cell: unknown, i) => {
      if (cell === null) return null;
      switch (columns[i]!.type) {
        case 'string':
          if (typeof cell !== 'string' || cell.length > TABLE_STRING_CHARS) invalidOutput();
          return cell;
        case 'number':
          if (typeof cell !== 'number' || !Number.isFinite(cell)) invalidOutput();
          return cell;
        case 'boolean':
          if (typeof cell !== 'boolean') invalidOutput();
          return cell;
        case 'symbol':
          return checkSymbolIdentity(cell);
      }
    }),
  );
}

/** A cell's text form: empty for null, the symbol text for an identity. */
function cellText(cell: unknown): string {
  if (cell === null || cell === undefined) return '';
  if (isIdentity(cell)) return cell.symbol;
  return String(cell);
}

function searchText(cell: unknown): string {
  if (cell === null || cell === undefined) return '';
  if (isIdentity(cell)) return [cell.symbol, cell.name, cell.providerId, cell.kind].join(' ');
  if (isPlainRecord(cell)) return `${String(cell.time)} ${String(cell.value)}`;
  return String(cell);
}

function rowSearchText(row: unknown): string {
  return Array.isArray(row) ? row.map(searchText).join(' ') : searchText(row);
}

function compareCells(a: unknown, b: unknown): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return cellText(a).localeCompare(cellText(b));
}

// A spreadsheet reads these leading characters as the start of a formula;
// a leading tab or CR can hide one behind it.
const FORMULA_START = /^(?:[\t\r]|\s*[=+\-@])/;

function csvCell(cell: unknown): string {
  const text = cellText(cell);
  const guarded = typeof cell !== 'number' && FORMULA_START.test(text) ? `'${text}` : text;
  return `"${guarded.replaceAll('"', '""')}"`;
}

function markdownCell(cell: unknown): string {
  return cellText(cell)
    .replaceAll('\\', '\\\\')
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('[', '\\[')
    .replaceAll(']', '\\]')
    .replaceAll('|', '\\|')
    .replaceAll('\r', '')
    .replaceAll('\n', '<br>');
}

/** A fenced block longer than any backtick run of the text, so the text stays plain. */
export function fencedReport(text: string): string {
  let longest = 0;
  for (const run of text.match(/`+/g) ?? []) longest = Math.max(longest, run.length);
  const fence = '`'.repeat(Math.max(3, longest + 1));
  return `${fence}text\n${text}${text.endsWith('\n') || text.length === 0 ? '' : '\n'}${fence}\n`;
}

function headerOf(declaration: OutputDeclaration): string[] {
  if (declaration.type === 'table') return (declaration.columns ?? []).map((column) => column.title);
  if (declaration.type === 'series') return ['time', 'value'];
  return ['providerId', 'symbol', 'kind', 'name'];
}

function cellsOf(declaration: OutputDeclaration, row: unknown): unknown[] {
  if (declaration.type === 'table') return row as unknown[];
  const record = row as Record<string, unknown>;
  if (declaration.type === 'series') return [record.time, record.value];
  return [record.providerId, record.symbol, record.kind, record.name];
}

export class TaskResultStore {
  readonly #artifacts = new Map<string, Artifact>();
  #bytes = 0;
  #rows = 0;
  #closed = false;

  constructor(outputs: readonly OutputDeclaration[]) {
    for (const declaration of outputs) {
      this.#artifacts.set(declaration.id, { declaration, rows: [], chunks: [], characters: 0, lastTime: -Infinity });
    }
  }

  get bytes(): number {
    return this.#bytes;
  }

  describe(): ArtifactSummary[] {
    this.#open();
    return [...this.#artifacts.values()].map((artifact) =>
      Object.freeze({ ...artifact.declaration, rows: artifact.rows.length, characters: artifact.characters }),
    );
  }

  /** Appends one callback result, all or nothing, within min(limit, the run's byte budget). */
  append(value: unknown, limit: number): void {
    this.#open();
    const batches = copyTaskValue(value);
    if (!Array.isArray(batches) || batches.length > BATCHES_PER_CALL) invalidOutput();
    const staged: Staged[] = [];
    const lastTimes = new Map<string, number>();
    let bytes = 0;
    let rows = 0;
    for (const entry of batches as unknown[]) {
      requireExactFields(entry, ['artifactId', 'rows', 'text'], ['artifactId']);
      const artifact = typeof entry.artifactId === 'string' ? this.#artifacts.get(entry.artifactId) : undefined;
      if (artifact === undefined) invalidOutput();
      const declaration = artifact.declaration;
      if (declaration.type === 'report') {
        if (typeof entry.text !== 'string' || Object.hasOwn(entry, 'rows')) invalidOutput();
        bytes += utf8Bytes(entry.text);
        staged.push({ artifact, rows: [], text: entry.text });
        continue;
      }
      if (!Array.isArray(entry.rows) || Object.hasOwn(entry, 'text')) invalidOutput();
      const checked = (entry.rows as unknown[]).map((row) => {
        if (declaration.type === 'table') return checkTableRow(row, declaration);
        if (declaration.type === 'symbol_list') return checkSymbolIdentity(row);
        requireExactFields(row, ['time', 'value']);
        const { time, value: point } = row;
        const last = lastTimes.get(declaration.id) ?? artifact.lastTime;
        if (!Number.isSafeInteger(time) || typeof point !== 'number' || !Number.isFinite(point)) invalidOutput();
        if ((time as number) <= last) invalidOutput();
        lastTimes.set(declaration.id, time as number);
        return Object.freeze({ time, value: point });
      });
      rows += checked.length;
      if (checked.length > 0) bytes += utf8Bytes(JSON.stringify(checked));
      staged.push({ artifact, rows: checked, text: null });
    }
    if (this.#bytes + bytes > Math.min(limit, TASK_LIMITS.resultBytes) || this.#rows + rows > TASK_LIMITS.resultRows) {
      throw new TaskError('task_result_limit');
    }
    for (const { artifact, rows: added, text } of staged) {
      for (const row of added) artifact.rows.push(row);
      if (text !== null && text.length > 0) {
        artifact.chunks.push(text);
        artifact.characters += text.length;
      }
    }
    for (const [id, time] of lastTimes) this.#artifacts.get(id)!.lastTime = time;
    this.#bytes += bytes;
    this.#rows += rows;
  }

  page(artifactId: string, options: PageOptions = {}): ArtifactPage {
    const artifact = this.#artifact(artifactId);
    const declaration = artifact.declaration;
    const report = declaration.type === 'report';
    const bounds = report ? REPORT_PAGE : ROW_PAGE;
    const offset = options.offset ?? 0;
    const limit = options.limit ?? bounds.defaultLimit;
    const filter = options.filter;
    const descending = options.descending ?? false;
    if (!Number.isSafeInteger(offset) || (offset as number) < 0) throw new TaskError('task_invalid_request');
    if (!Number.isInteger(limit) || (limit as number) < 1 || (limit as number) > bounds.maxLimit) {
      throw new TaskError('task_invalid_request');
    }
    if (filter !== undefined && (typeof filter !== 'string' || filter.length > FILTER_CHARS)) {
      throw new TaskError('task_invalid_request');
    }
    if (typeof descending !== 'boolean') throw new TaskError('task_invalid_request');
    const from = offset as number;
    const count = limit as number;
    const head = { artifactId, type: declaration.type, title: declaration.title };
    if (report) {
      if (options.sortBy !== undefined || filter !== undefined) throw new TaskError('task_invalid_request');
      const text = artifact.chunks.join('').slice(from, from + count);
      const end = from + text.length;
      const complete = end >= artifact.characters;
      return Object.freeze({
        ...head,
        total: artifact.characters,
        matched: artifact.characters,
        offset: from,
        rows: Object.freeze([]),
        text,
        pageUnit: 'characters',
        complete,
        ...(complete ? {} : { nextOffset: end }),
      });
    }
    let kept = artifact.rows;
    if (typeof filter === 'string' && filter.length > 0) {
      const needle = filter.toLowerCase();
      kept = kept.filter((row) => rowSearchText(row).toLowerCase().includes(needle));
    }
    if (options.sortBy !== undefined) {
      const index = (declaration.columns ?? []).findIndex((column) => column.id === options.sortBy);
      if (declaration.type !== 'table' || index < 0) throw new TaskError('task_invalid_request');
      const sign = descending ? -1 : 1;
      kept = [...kept].sort((a, b) => sign * compareCells((a as unknown[])[index], (b as unknown[])[index]));
    }
    const rows = kept.slice(from, from + count);
    const end = from + rows.length;
    const complete = end >= kept.length;
    return Object.freeze({
      ...head,
      total: artifact.rows.length,
      matched: kept.length,
      offset: from,
      rows: Object.freeze(rows),
      pageUnit: 'rows',
      complete,
      ...(declaration.type === 'table' ? { columns: declaration.columns } : {}),
      ...(complete ? {} : { nextOffset: end }),
    });
  }

  export(artifactId: string, format: unknown): string {
    const artifact = this.#artifact(artifactId);
    const declaration = artifact.declaration;
    const report = declaration.type === 'report';
    if (format === 'json') {
      const head: Record<string, unknown> = { id: declaration.id, title: declaration.title, type: declaration.type };
      if (declaration.columns !== undefined) head.columns = declaration.columns;
      const body = report ? { text: artifact.chunks.join('') } : { rows: artifact.rows };
      return JSON.stringify({ ...head, ...body }, null, 2);
    }
    if (format === 'csv') {
      if (report) throw new TaskError('task_invalid_request');
      const lines = [headerOf(declaration).map(csvCell).join(',')];
      for (const row of artifact.rows) lines.push(cellsOf(declaration, row).map(csvCell).join(','));
      return `\uFEFF${lines.join('\r\n')}`;
    }
    if (format === 'markdown') {
      if (report) return fencedReport(artifact.chunks.join(''));
      const line = (cells: unknown[]) => `| ${cells.map(markdownCell).join(' | ')} |`;
      const header = headerOf(declaration);
      const lines = [line(header), `| ${header.map(() => '---').join(' | ')} |`];
      for (const row of artifact.rows) lines.push(line(cellsOf(declaration, row)));
      return lines.join('\n');
    }
    throw new TaskError('task_invalid_request');
  }

  close(): void {
    this.#closed = true;
    this.#artifacts.clear();
  }

  #open(): void {
    if (this.#closed) throw new TaskError('task_result_unavailable');
  }

  #artifact(artifactId: string): Artifact {
    this.#open();
    const artifact = this.#artifacts.get(artifactId);
    if (artifact === undefined) throw new TaskError('task_result_unavailable');
    return artifact;
  }
}
