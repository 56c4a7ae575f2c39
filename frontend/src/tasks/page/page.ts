// The task page controller: import or ask for a task, check it, choose data
// and parameters, start it, follow the runs, browse and export results and
// save completed tasks as tools. All rules live in the manager and the
// library; the page handles the form, the busy pattern and the texts. One
// busy operation at a time; after close, clicks do nothing.

import type { PreparedToolChange } from '../../contracts/tools';
import {
  checkTaskParameters,
  TASK_EXAMPLE_SOURCE,
  TASK_LIMITS,
  TaskError,
  type SymbolIdentity,
} from '../../contracts/tasks';
import type { TaskLibrary } from '../library/library';
import type { TaskManager, TaskSession, TaskStatus, ValidatedTask } from '../runner/manager';
import type { ArtifactPage } from '../runner/results';
import { format } from '../../i18n/messages';
import { TASK_ERROR_TEXTS, TASK_TEXT_EN, taskMessages as m } from '../messages';
import { element, taskPageMarkup } from './markup';
import { parameterForm, type ParameterForm } from './parameters';
import { renderPage } from './render';

export interface TaskSource {
  readonly providerId: string;
  readonly name: string;
  readonly venues: readonly string[];
  readonly kinds: readonly string[];
  readonly resolutions: readonly string[];
  readonly adjustments: readonly string[];
  readonly local: boolean;
  readonly catalogScope: 'provider-catalog' | 'loaded-symbols' | 'connector-catalog';
}

export interface TaskPageDeps {
  manager(): TaskManager;
  library(): TaskLibrary;
  sources(): Promise<readonly TaskSource[]>;
  watchlist(): readonly SymbolIdentity[];
  /** Puts a text into the assistant's message box (not sent). */
  compose(text: string): void | Promise<void>;
  /** Shows the chat page after composing; the page is hidden first. */
  showChat?(): void;
  download?(name: string, content: string, type: string): void;
  /** Opens a symbol on the chart with the given source; without it the page offers no chart buttons. */
  openSymbol?(identity: SymbolIdentity, signal: AbortSignal): Promise<void>;
  /** Adds symbols to the watchlist; without it the page offers no watchlist buttons. */
  addToWatchlist?(identities: readonly SymbolIdentity[], signal: AbortSignal): Promise<void>;
}

const STATE_LABELS: Readonly<Record<string, string>> = {
  prepared: m.stateWaiting,
  queued: m.stateWaiting,
  running: m.stateRunning,
  cancelling: m.stateCancelling,
  completed: m.stateCompleted,
  cancelled: m.stateCancelled,
  failed: m.stateFailed,
};

function isIdentityValue(value: unknown): value is SymbolIdentity {
  return typeof value === 'object' && value !== null && 'symbol' in value && 'providerId' in value && 'kind' in value;
}

function english(doc: Document): boolean {
  return doc.documentElement.lang === 'en-US';
}

/** The user message of a failure, in the document language. */
export function taskErrorMessage(error: unknown, doc: Document): string {
  let code = 'task_failed';
  if (error instanceof TaskError) code = error.code;
  else if (typeof error === 'object' && error !== null) {
    const record = error as { code?: unknown; message?: unknown };
    code = typeof record.code === 'string' ? record.code : typeof record.message === 'string' ? record.message : code;
  }
  const known = Object.hasOwn(TASK_ERROR_TEXTS, code);
  if (english(doc)) return known ? format(TASK_TEXT_EN.knownError, { code }) : TASK_TEXT_EN.otherError;
  return known ? TASK_ERROR_TEXTS[code as keyof typeof TASK_ERROR_TEXTS] : m.otherError;
}

/** Applies a prepared change: commit, and on failure roll back; always disposed. */
async function applyChange(change: PreparedToolChange, signal: AbortSignal): Promise<unknown> {
  try {
    if (signal.aborted) throw new TaskError('task_cancelled');
    const result = await change.commit();
    if (signal.aborted) throw new TaskError('task_cancelled');
    return result ?? change.result;
  } catch (error) {
    try {
      await change.rollback();
    } catch {
      throw Object.assign(new Error('rollback_failed'), { code: 'rollback_failed' });
    }
    throw error;
  } finally {
    await change.dispose?.();
  }
}

export class TaskPage {
  readonly #doc: Document;
  readonly #deps: TaskPageDeps;
  readonly #section: HTMLElement;
  readonly #entry: HTMLButtonElement;
  readonly #life = new AbortController();
  readonly #session: TaskSession;
  readonly #cards = new Map<string, HTMLElement>();
  #busy = false;
  #operation: AbortController | null = null;
  #closed = false;
  #initialized: Promise<void> | null = null;
  #unsubscribe: Array<() => void> = [];
  #draft: { validated: ValidatedTask; definitionSignal?: AbortSignal } | null = null;
  #form: ParameterForm | null = null;
  #sources: readonly TaskSource[] = [];
  #viewed: string | null = null;
  #viewedState: string | null = null;
  #offset = 0;
  #offsets: number[] = [];
  #libraryKey = '';
  #pageIdentities: SymbolIdentity[] = [];

  /** `entry` is the AI panel's task button ("#api-task-open"), shown from here on. */
  constructor(doc: Document, root: HTMLElement, entry: HTMLButtonElement, deps: TaskPageDeps) {
    this.#doc = doc;
    this.#deps = deps;
    this.#section = taskPageMarkup(doc);
    // Ahead of the assistant's pages, so the stylesheet can fold them away while this page shows.
    const assistant = doc.getElementById('ai-api-root');
    root.insertBefore(this.#section, assistant?.parentElement === root ? assistant : null);
    this.#entry = entry;
    entry.hidden = false;
    this.#session = deps.manager().createLocalSession(this.#life.signal);
    this.#wire();
  }

  #el<T extends HTMLElement = HTMLElement>(id: string): T {
    const found = this.#section.querySelector<T>(`#${id}`) ?? this.#doc.getElementById(id);
    if (found === null) throw new Error(`task page has no #${id}`);
    return found as T;
  }

  get section(): HTMLElement {
    return this.#section;
  }

  /** Restores the saved tasks as tools (never runs them) and fills the page; once. */
  initialize(): Promise<void> {
    this.#initialized ??= (async () => {
      const manager = this.#deps.manager();
      const library = this.#deps.library();
      this.#unsubscribe.push(manager.subscribe(() => this.#render()), library.subscribe(() => this.#render()));
      try {
        await library.initialize();
      } catch (error) {
        this.#status(taskErrorMessage(error, this.#doc));
      }
      await this.#refreshSources().catch((error: unknown) => this.#status(taskErrorMessage(error, this.#doc)));
      this.#render();
    })();
    return this.#initialized;
  }

  show(): void {
    for (const id of ['api-chat-page', 'api-settings-page', 'api-history-page']) {
      const page = this.#doc.getElementById(id);
      if (page !== null) page.hidden = true;
    }
    this.#section.hidden = false;
    this.#el('user-task-import').focus();
    // Connections may have come or gone on the data settings page meanwhile.
    if (this.#initialized !== null) {
      void this.#initialized
        .then(() => this.#refreshSources())
        .then(() => this.#render())
        .catch((error: unknown) => this.#status(taskErrorMessage(error, this.#doc)));
    }
  }

  hide(): void {
    this.#section.hidden = true;
    const chat = this.#doc.getElementById('api-chat-page');
    if (chat !== null) chat.hidden = false;
    this.#doc.getElementById('api-prompt')?.focus();
  }

  async close(): Promise<void> {
    if (this.#closed) return;
    this.#closed = true;
    this.#operation?.abort(new TaskError('task_cancelled'));
    this.#life.abort(new TaskError('task_cancelled'));
    for (const unsubscribe of this.#unsubscribe) unsubscribe();
    this.#unsubscribe = [];
    this.#cards.clear();
  }

  #on(id: string, listener: () => void): void {
    this.#el(id).addEventListener('click', () => {
      if (!this.#closed) listener();
    });
  }

  #wire(): void {
    this.#entry.addEventListener('click', () => this.show());
    this.#on('user-task-back', () => this.hide());
    this.#on('user-task-import', () => this.#el<HTMLInputElement>('user-task-file').click());
    this.#el<HTMLInputElement>('user-task-file').addEventListener('change', () => {
      const input = this.#el<HTMLInputElement>('user-task-file');
      const file = input.files?.[0];
      input.value = '';
      if (file !== undefined && !this.#closed) void this.#busyRun(m.checkingFile, (signal) => this.#importFile(file, signal));
    });
    this.#on('user-task-example', () =>
      void this.#busyRun(m.checkingFile, (signal) => this.#validate(TASK_EXAMPLE_SOURCE, signal)),
    );
    this.#on('user-task-ai', () => void this.#compose(english(this.#doc) ? TASK_TEXT_EN.askText : m.askText));
    this.#on('user-task-abort', () => this.#operation?.abort(new TaskError('task_cancelled')));
    this.#on('user-task-dismiss', () => {
      if (this.#busy) return;
      this.#draft = null;
      this.#render();
    });
    this.#on('user-task-refresh-sources', () =>
      void this.#busyRun(m.refreshingSources, async () => {
        await this.#refreshSources();
        return m.sourcesRefreshed;
      }),
    );
    this.#on('user-task-start', () => void this.#busyRun(m.preparing, (signal) => this.#start(signal)));
    this.#on('user-task-data', () => this.#openDataSettings());
    this.#el('user-task-source').addEventListener('change', () => this.#fillVenues());
    this.#el('user-task-universe').addEventListener('change', () => this.#fillCandidates());
    this.#el('user-task-artifact').addEventListener('change', () => {
      this.#resetPaging();
      this.#fillSort();
      void this.#loadPage();
    });
    this.#on('user-task-apply-filter', () => {
      this.#resetPaging();
      void this.#loadPage();
    });
    this.#on('user-task-refresh-result', () => void this.#loadPage());
    this.#on('user-task-next', () => {
      const next = Number(this.#el('user-task-next').dataset.offset);
      if (!Number.isSafeInteger(next)) return;
      this.#offsets.push(this.#offset);
      this.#offset = next;
      void this.#loadPage();
    });
    this.#on('user-task-prev', () => {
      this.#offset = this.#offsets.pop() ?? 0;
      void this.#loadPage();
    });
    this.#on('user-task-csv', () => this.#export('csv'));
    this.#on('user-task-json', () => this.#export('json'));
    this.#on('user-task-share', () => void this.#share());
    this.#el('user-task-result-body').addEventListener('click', (event) => this.#symbolAction(event));
    this.#on('user-task-watchlist', () => void this.#busyRun(m.addingWatchlist, (signal) => this.#pageToWatchlist(signal)));
  }

  /** Leaves for the data sources section of the AI settings. */
  #openDataSettings(): void {
    this.#section.hidden = true;
    this.#doc.getElementById('api-settings-open')?.click();
    const section = this.#doc.getElementById('user-data-settings');
    if (section instanceof HTMLDetailsElement) section.open = true;
    section?.dispatchEvent(new Event('toggle'));
  }

  #status(text: string, code?: string): void {
    const status = this.#el('user-task-status');
    status.textContent = text;
    if (code === undefined) delete status.dataset.code;
    else status.dataset.code = code;
  }

  #failed(error: unknown): void {
    const code = error instanceof TaskError ? error.code : ((error as { code?: unknown } | null)?.code ?? 'task_failed');
    this.#status(taskErrorMessage(error, this.#doc), String(code));
  }

  async #busyRun(label: string, action: (signal: AbortSignal) => Promise<string | void>): Promise<void> {
    if (this.#busy || this.#closed) return;
    this.#busy = true;
    const operation = new AbortController();
    this.#operation = operation;
    const onLife = () => operation.abort(new TaskError('task_cancelled'));
    this.#life.signal.addEventListener('abort', onLife, { once: true });
    this.#status(label);
    this.#render();
    try {
      const message = await action(operation.signal);
      if (operation.signal.aborted) throw new TaskError('task_cancelled');
      if (typeof message === 'string') this.#status(message);
    } catch (error) {
      this.#failed(error);
    } finally {
      this.#life.signal.removeEventListener('abort', onLife);
      this.#busy = false;
      this.#operation = null;
      if (!this.#closed) this.#render();
    }
  }

  async #importFile(file: File, signal: AbortSignal): Promise<string> {
    this.#draft = null;
    if (!file.name.toLowerCase().endsWith('.cvt')) throw new TaskError('task_file_type');
    if (file.size > TASK_LIMITS.sourceBytes) throw new TaskError('task_source_limit');
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (bytes.length > TASK_LIMITS.sourceBytes) throw new TaskError('task_source_limit');
    let source: string;
    try {
      source = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch {
      throw new TaskError('task_file_type');
    }
    return this.#validate(source, signal);
  }

  async #validate(source: string, signal: AbortSignal, definitionSignal?: AbortSignal): Promise<string> {
    this.#draft = null;
    await this.initialize();
    const validated = await this.#deps.manager().validate(source, signal);
    this.#fillDraft(validated, definitionSignal);
    return m.fileChecked;
  }

  #fillDraft(validated: ValidatedTask, definitionSignal?: AbortSignal): void {
    this.#draft = definitionSignal === undefined ? { validated } : { validated, definitionSignal };
    const manifest = validated.manifest;
    this.#el('user-task-name').textContent = manifest.name;
    this.#el('user-task-description').textContent = manifest.description;
    const windows = this.#el('user-task-windows');
    windows.replaceChildren();
    manifest.history.forEach((window, i) => {
      if (i > 0) windows.append(this.#doc.createElement('br'));
      windows.append(`${window.resolution} · ${window.count} · ${window.adjustment}`);
    });
    this.#el<HTMLTextAreaElement>('user-task-source-code').value = validated.source;
    this.#form = parameterForm(this.#doc, manifest);
    this.#el('user-task-parameters').replaceChildren(...this.#form.fields);
    this.#fillSources();
  }

  async #refreshSources(): Promise<void> {
    this.#sources = await this.#deps.sources();
    this.#fillSources();
  }

  #fillSources(): void {
    const select = this.#el<HTMLSelectElement>('user-task-source');
    const previous = select.value;
    const history = this.#draft?.validated.manifest.history ?? [];
    const usable = this.#sources.filter((source) =>
      history.every((window) => source.resolutions.includes(window.resolution) && source.adjustments.includes(window.adjustment)),
    );
    select.replaceChildren(...usable.map((source) => element(this.#doc, 'option', { value: source.providerId }, source.name)));
    if (usable.some((source) => source.providerId === previous)) select.value = previous;
    this.#fillVenues();
  }

  #source(): TaskSource | undefined {
    const id = this.#el<HTMLSelectElement>('user-task-source').value;
    return this.#sources.find((source) => source.providerId === id);
  }

  #fillVenues(): void {
    const select = this.#el<HTMLSelectElement>('user-task-venue');
    const previous = select.value;
    const source = this.#source();
    const options: HTMLOptionElement[] = [];
    if (source !== undefined && source.catalogScope !== 'provider-catalog') {
      options.push(element(this.#doc, 'option', { value: '' }, m.allVenues));
    }
    for (const venue of source?.venues ?? []) options.push(element(this.#doc, 'option', { value: venue }, venue));
    select.replaceChildren(...options);
    if (source?.venues.includes(previous)) select.value = previous;
    else if (source?.catalogScope === 'provider-catalog' && source.venues.length > 0) select.value = source.venues[0]!;
    else select.value = '';
    const catalog = this.#el<HTMLSelectElement>('user-task-universe').options[0]!;
    catalog.textContent =
      source?.catalogScope === 'loaded-symbols' ? m.loadedSymbols : source?.local === true ? m.connectedSymbols : m.venueSymbols;
    this.#fillCandidates();
  }

  #fillCandidates(): void {
    const select = this.#el<HTMLSelectElement>('user-task-candidates');
    const previous = select.value;
    const providerId = this.#source()?.providerId;
    const options: HTMLOptionElement[] = [];
    for (const run of this.#deps.manager().list()) {
      if (!run.complete || run.providerId !== providerId) continue;
      for (const artifact of run.artifacts as Array<{ id: string; type: string; title: string; rows: number }>) {
        if (artifact.type !== 'symbol_list') continue;
        const value = JSON.stringify({ taskId: run.taskId, artifactId: artifact.id });
        options.push(element(this.#doc, 'option', { value }, `${run.title} · ${artifact.title} · ${artifact.rows}`));
      }
    }
    select.replaceChildren(...options);
    if (options.some((option) => option.value === previous)) select.value = previous;
    const universe = this.#el<HTMLSelectElement>('user-task-universe').value;
    this.#el('user-task-candidates-field').hidden = universe !== 'result';
  }

  async #start(signal: AbortSignal): Promise<string> {
    const draft = this.#draft;
    if (draft === null || this.#form === null) throw new TaskError('task_validation_required');
    const parameters = this.#form.read();
    const source = this.#source();
    if (source === undefined) throw new TaskError('task_source_unavailable');
    const venue = this.#el<HTMLSelectElement>('user-task-venue').value;
    const range = this.#el<HTMLSelectElement>('user-task-universe').value;
    let universe: Record<string, unknown>;
    if (range === 'watchlist') {
      const symbols = this.#deps
        .watchlist()
        .filter((item) => item.providerId === source.providerId)
        .filter((item) => venue === '' || item.symbol.startsWith(`${venue}:`));
      universe = { type: 'symbols', symbols };
    } else if (range === 'result') {
      try {
        const chosen = JSON.parse(this.#el<HTMLSelectElement>('user-task-candidates').value) as Record<string, unknown>;
        universe = { type: 'result', taskId: chosen.taskId, artifactId: chosen.artifactId };
      } catch {
        throw new TaskError('task_invalid_universe');
      }
    } else universe = { type: 'catalog' };
    const options: Record<string, unknown> = {
      providerId: source.providerId,
      universe,
      parameters: checkTaskParameters(parameters, draft.validated.manifest),
    };
    if (venue !== '') options.venue = venue;
    const manager = this.#deps.manager();
    const change = await manager.prepareStart(draft.validated, options, this.#session, signal, draft.definitionSignal);
    const result = (await applyChange(change, signal)) as { taskId: string };
    this.#view(result.taskId);
    return m.started;
  }

  #view(taskId: string): void {
    let status: TaskStatus;
    try {
      status = this.#deps.manager().status(taskId);
    } catch (error) {
      this.#status(taskErrorMessage(error, this.#doc));
      return;
    }
    this.#viewed = taskId;
    this.#viewedState = status.state;
    this.#resetPaging();
    const select = this.#el<HTMLSelectElement>('user-task-artifact');
    select.replaceChildren(
      ...(status.artifacts as Array<{ id: string; title: string }>).map((artifact) =>
        element(this.#doc, 'option', { value: artifact.id }, artifact.title),
      ),
    );
    this.#el<HTMLInputElement>('user-task-filter').value = '';
    this.#fillSort();
    this.#render();
    void this.#loadPage();
  }

  #resetPaging(): void {
    this.#offset = 0;
    this.#offsets = [];
  }

  #artifactOf(status: TaskStatus): { id: string; type: string; columns?: Array<{ id: string; title: string }> } | undefined {
    const id = this.#el<HTMLSelectElement>('user-task-artifact').value;
    return (status.artifacts as Array<{ id: string; type: string; columns?: Array<{ id: string; title: string }> }>).find(
      (artifact) => artifact.id === id,
    );
  }

  #fillSort(): void {
    const select = this.#el<HTMLSelectElement>('user-task-sort');
    const options = [element(this.#doc, 'option', { value: '' }, m.originalOrder)];
    if (this.#viewed !== null) {
      try {
        const artifact = this.#artifactOf(this.#deps.manager().status(this.#viewed));
        for (const column of artifact?.columns ?? []) options.push(element(this.#doc, 'option', { value: column.id }, column.title));
      } catch {
        // The run went away; the next render clears the view.
      }
    }
    select.replaceChildren(...options);
  }

  async #loadPage(): Promise<void> {
    if (this.#viewed === null || this.#closed) return;
    try {
      const manager = this.#deps.manager();
      const status = manager.status(this.#viewed);
      const artifact = this.#artifactOf(status);
      if (artifact === undefined) return;
      const table = artifact.type === 'table';
      this.#el('user-task-table-controls').hidden = !table;
      const options: Record<string, unknown> = { offset: this.#offset, limit: artifact.type === 'report' ? 12_000 : 50 };
      const sortBy = this.#el<HTMLSelectElement>('user-task-sort').value;
      const filter = this.#el<HTMLInputElement>('user-task-filter').value;
      if (table && sortBy !== '') {
        options.sortBy = sortBy;
        options.descending = this.#el<HTMLInputElement>('user-task-descending').checked;
      }
      if (table && filter !== '') options.filter = filter;
      const page = manager.page(this.#viewed, artifact.id, options);
      this.#showPage(page);
    } catch (error) {
      this.#status(taskErrorMessage(error, this.#doc));
    }
  }

  #showPage(page: ArtifactPage): void {
    const texts = english(this.#doc) ? { ...m, ...TASK_TEXT_EN } : m;
    const routes = this.#deps.openSymbol === undefined ? undefined : (identity: SymbolIdentity) => this.#routes(identity);
    const options = {
      chartLabel: texts.chart,
      ...(routes === undefined ? {} : { routes }),
      ...(this.#deps.addToWatchlist === undefined ? {} : { watchlistLabel: texts.watchlist }),
    };
    this.#el('user-task-result-body').replaceChildren(renderPage(this.#doc, page, texts, options));
    this.#pageIdentities = page.rows.flatMap((row) => (Array.isArray(row) ? row : [row])).filter(isIdentityValue);
    this.#el('user-task-watchlist').hidden = this.#deps.addToWatchlist === undefined || this.#pageIdentities.length === 0;
    this.#el<HTMLButtonElement>('user-task-prev').disabled = this.#offsets.length === 0;
    const next = this.#el<HTMLButtonElement>('user-task-next');
    next.disabled = page.nextOffset === undefined;
    next.dataset.offset = String(page.nextOffset ?? '');
    this.#el<HTMLButtonElement>('user-task-csv').disabled = page.type === 'report';
    const count = page.type === 'report' ? (page.text ?? '').length : page.rows.length;
    const first = count === 0 ? page.offset : page.offset + 1;
    this.#el('user-task-page-info').textContent = `${first}–${page.offset + count} / ${page.matched}`;
  }

  /**
   * The built-in sources that can show a result symbol: its own provider when
   * that is a built-in source, any built-in one covering its venue and kind
   * when it came from a local connection.
   */
  #routes(identity: SymbolIdentity): Array<{ identity: SymbolIdentity; name: string }> {
    const venue = identity.symbol.slice(0, identity.symbol.indexOf(':'));
    const own = this.#sources.find((source) => source.providerId === identity.providerId);
    return this.#sources
      .filter((source) => !source.local && source.venues.includes(venue) && source.kinds.includes(identity.kind))
      .filter((source) => own?.local === true || source.providerId === identity.providerId)
      .map((source) => ({ identity: { ...identity, providerId: source.providerId }, name: source.name }));
  }

  #symbolAction(event: Event): void {
    const button = (event.target as HTMLElement | null)?.closest<HTMLButtonElement>('button[data-identity]');
    if (button === null || button === undefined || this.#closed) return;
    let identity: SymbolIdentity;
    try {
      identity = JSON.parse(button.dataset.identity ?? '') as SymbolIdentity;
    } catch {
      return;
    }
    if (button.dataset.action === 'open-symbol' && this.#deps.openSymbol !== undefined) {
      const open = this.#deps.openSymbol;
      void this.#busyRun(m.openingChart, async (signal) => {
        await open(identity, signal);
        return m.chartOpened;
      });
    } else if (button.dataset.action === 'add-symbol' && this.#deps.addToWatchlist !== undefined) {
      const add = this.#deps.addToWatchlist;
      void this.#busyRun(m.addingWatchlist, async (signal) => {
        await add([identity], signal);
        return m.watchlistAdded;
      });
    }
  }

  /** Every distinct symbol of the page needs exactly one route. */
  async #pageToWatchlist(signal: AbortSignal): Promise<string> {
    const add = this.#deps.addToWatchlist;
    if (add === undefined) throw new TaskError('task_invalid_request');
    const seen = new Map<string, SymbolIdentity>();
    for (const identity of this.#pageIdentities) seen.set(`${identity.providerId}|${identity.symbol}`, identity);
    if (seen.size === 0) throw new TaskError('task_invalid_request');
    const routed = [...seen.values()].map((identity) => {
      const routes = this.#routes(identity);
      if (routes.length !== 1) throw new TaskError('task_chart_unavailable');
      return routes[0]!.identity;
    });
    await add(routed, signal);
    return m.watchlistAdded;
  }

  #export(kind: 'csv' | 'json'): void {
    if (this.#viewed === null) return;
    try {
      const artifactId = this.#el<HTMLSelectElement>('user-task-artifact').value;
      const content = this.#deps.manager().export(this.#viewed, artifactId, kind);
      const name = `task-${this.#viewed}-${artifactId}.${kind}`;
      const type = kind === 'csv' ? 'text/csv;charset=utf-8' : 'application/json;charset=utf-8';
      if (this.#deps.download !== undefined) this.#deps.download(name, content, type);
      else this.#downloadLink(name, content, type);
    } catch (error) {
      this.#status(taskErrorMessage(error, this.#doc));
    }
  }

  #downloadLink(name: string, content: string, type: string): void {
    const view = this.#doc.defaultView;
    if (view === null) return;
    const url = view.URL.createObjectURL(new Blob([content], { type }));
    const link = element(this.#doc, 'a', { href: url, download: name });
    this.#doc.body.append(link);
    link.click();
    link.remove();
    view.setTimeout(() => view.URL.revokeObjectURL(url), 1000);
  }

  async #compose(text: string): Promise<boolean> {
    try {
      await this.#deps.compose(text);
      this.#section.hidden = true;
      this.#deps.showChat?.();
      return true;
    } catch (error) {
      this.#status(taskErrorMessage(error, this.#doc));
      return false;
    }
  }

  async #share(): Promise<void> {
    if (this.#viewed === null) return;
    const manager = this.#deps.manager();
    let token: string;
    try {
      token = manager.createShare(this.#viewed);
    } catch (error) {
      this.#status(taskErrorMessage(error, this.#doc));
      return;
    }
    const template = english(this.#doc) ? TASK_TEXT_EN.shareText : m.shareText;
    if (!(await this.#compose(format(template, { token })))) manager.revokeShare(token);
  }

  async #save(taskId: string, signal: AbortSignal): Promise<string> {
    const manager = this.#deps.manager();
    const library = this.#deps.library();
    const validated = manager.definition(taskId);
    await library.initialize();
    const listed = library.list().find((item) => item.id === validated.manifest.id);
    if (listed?.status === 'ready') {
      try {
        if (library.get(listed.id).record.hash === validated.hash) return m.sameSaved;
      } catch {
        // Not ready after all: save over it.
      }
    }
    const change = await library.prepareSave(validated, listed?.revision ?? null, this.#checkpoint(signal));
    await applyChange(change, signal);
    return m.toolSaved;
  }

  #checkpoint(signal: AbortSignal): { checkpoint(): void } {
    return {
      checkpoint: () => {
        if (this.#closed || signal.aborted) throw new TaskError('task_cancelled');
      },
    };
  }

  #render(): void {
    if (this.#closed) return;
    const busy = this.#busy;
    this.#section.dataset.busy = String(busy);
    this.#el('user-task-abort').hidden = !busy;
    for (const id of ['user-task-import', 'user-task-example', 'user-task-ai', 'user-task-refresh-sources', 'user-task-dismiss']) {
      this.#el<HTMLButtonElement>(id).disabled = busy;
    }
    const setup = this.#el('user-task-setup');
    setup.hidden = this.#draft === null;
    for (const control of setup.querySelectorAll<HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>('input, select, textarea')) {
      if (control.id !== 'user-task-source-code') control.disabled = busy;
    }
    this.#el<HTMLButtonElement>('user-task-start').disabled = busy || this.#draft === null || this.#source() === undefined;
    this.#renderRuns();
    this.#renderLibrary();
  }

  #renderRuns(): void {
    const manager = this.#deps.manager();
    const runs = manager.list();
    this.#el('user-task-empty').hidden = runs.length > 0;
    const container = this.#el('user-task-runs');
    const listed = new Set(runs.map((run) => run.taskId));
    for (const [taskId, card] of this.#cards) {
      if (!listed.has(taskId)) {
        card.remove();
        this.#cards.delete(taskId);
      }
    }
    const saved = new Set(this.#deps.library().list().map((item) => item.id));
    for (const run of runs) {
      let card = this.#cards.get(run.taskId);
      if (card === undefined) {
        card = this.#runCard(run.taskId);
        this.#cards.set(run.taskId, card);
        container.append(card);
      }
      this.#updateCard(card, run, saved.has(run.definitionId));
    }
    const result = this.#el('user-task-result');
    const viewed = runs.find((run) => run.taskId === this.#viewed);
    if (viewed === undefined) {
      this.#viewed = null;
      result.hidden = true;
      return;
    }
    result.hidden = false;
    this.#renderResultHeader(viewed);
    if (viewed.state !== this.#viewedState) {
      this.#viewedState = viewed.state;
      void this.#loadPage();
    }
  }

  #runCard(taskId: string): HTMLElement {
    const doc = this.#doc;
    const card = element(doc, 'div', { class: 'user-task-card user-task-run' });
    card.dataset.taskId = taskId;
    const actions = element(doc, 'div', { class: 'user-task-actions' });
    const view = element(doc, 'button', { type: 'button', 'data-action': 'view' }, m.view);
    const stop = element(doc, 'button', { type: 'button', 'data-action': 'stop' }, m.stop);
    const save = element(doc, 'button', { type: 'button', 'data-action': 'save' }, m.save);
    const release = element(doc, 'button', { type: 'button', 'data-action': 'release' }, m.release);
    const guarded = (action: () => void) => () => {
      if (this.#closed) return;
      try {
        action();
      } catch (error) {
        this.#status(taskErrorMessage(error, this.#doc));
      }
    };
    view.addEventListener('click', guarded(() => this.#view(taskId)));
    stop.addEventListener('click', guarded(() => this.#deps.manager().cancel(taskId)));
    release.addEventListener('click', guarded(() => this.#deps.manager().release(taskId)));
    save.addEventListener('click', guarded(() => void this.#busyRun(m.savingTool, (signal) => this.#save(taskId, signal))));
    actions.append(view, stop, save, release);
    card.append(element(doc, 'h5', { class: 'user-task-run-title ai-external-text' }), element(doc, 'progress'), element(doc, 'p', { class: 'user-task-detail' }), actions);
    return card;
  }

  #updateCard(card: HTMLElement, run: TaskStatus, saved: boolean): void {
    card.classList.toggle('selected', run.taskId === this.#viewed);
    card.querySelector('.user-task-run-title')!.textContent = run.title;
    const detail = card.querySelector('.user-task-detail')!;
    detail.replaceChildren(
      `${STATE_LABELS[run.state] ?? run.state} · ${run.processed}/${run.discovered}${run.universeComplete ? '' : '+'}`,
      this.#doc.createElement('br'),
      run.currentSymbol === undefined ? run.sourceName : `${run.sourceName} · ${run.currentSymbol}`,
    );
    if (run.errorCode !== undefined) detail.append(this.#doc.createElement('br'), taskErrorMessage(new TaskError(run.errorCode), this.#doc));
    card.dataset.state = run.state;
    if (run.errorCode !== undefined) card.dataset.errorCode = run.errorCode;
    const progress = card.querySelector('progress')!;
    progress.max = Math.max(1, run.discovered);
    if (run.universeComplete) progress.value = run.processed;
    else progress.removeAttribute('value');
    const finished = run.state === 'completed' || run.state === 'cancelled' || run.state === 'failed';
    const stop = card.querySelector<HTMLButtonElement>('[data-action="stop"]')!;
    stop.hidden = finished;
    stop.disabled = run.state === 'cancelling';
    const save = card.querySelector<HTMLButtonElement>('[data-action="save"]')!;
    save.hidden = run.state !== 'completed';
    save.disabled = this.#busy;
    save.textContent = saved ? m.update : m.save;
  }

  #renderResultHeader(run: TaskStatus): void {
    const texts = english(this.#doc) ? TASK_TEXT_EN : m;
    this.#el('user-task-result-title').textContent = run.title;
    const state = this.#el('user-task-result-state');
    const scope = run.universeScope === 'loaded-symbols' ? m.loadedSymbols : run.sourceName;
    state.replaceChildren(
      `${STATE_LABELS[run.state] ?? run.state} · ${scope}`,
      this.#doc.createElement('br'),
      `${texts.processed} ${run.processed} · ${texts.shortWindows} ${run.shortfallSymbols} · ${texts.emptyWindows} ${run.emptySymbols}`,
    );
    if (!run.complete) state.append(this.#doc.createElement('br'), m.partial);
    if (run.errorCode !== undefined) {
      const failed = run.failedSymbol === undefined ? '' : ` · ${run.failedSymbol}`;
      state.append(this.#doc.createElement('br'), `${taskErrorMessage(new TaskError(run.errorCode), this.#doc)}${failed}`);
    }
  }

  #renderLibrary(): void {
    const library = this.#deps.library();
    const items = library.list();
    const key = JSON.stringify([items, library.corruptCount, this.#busy]);
    if (key === this.#libraryKey) return;
    this.#libraryKey = key;
    this.#el('user-task-library-empty').hidden = items.length > 0;
    const cards = items.map((item) => {
      const card = element(this.#doc, 'div', { class: 'user-task-card' });
      const line = item.errorCode === undefined ? `v${item.version}` : taskErrorMessage(new TaskError(item.errorCode), this.#doc);
      const run = element(this.#doc, 'button', { type: 'button' }, m.run);
      run.disabled = this.#busy || item.status !== 'ready';
      run.addEventListener('click', () =>
        void this.#busyRun(m.readingSaved, async () => {
          const entry = this.#deps.library().get(item.id);
          this.#fillDraft(entry.validated, entry.signal);
          return m.fileChecked;
        }),
      );
      const remove = element(this.#doc, 'button', { type: 'button' }, m.removeTool);
      remove.disabled = this.#busy;
      remove.addEventListener('click', () =>
        void this.#busyRun(m.removingTool, async (signal) => {
          const change = await this.#deps.library().prepareRemove(item.id, item.revision, this.#checkpoint(signal));
          await applyChange(change, signal);
          return m.toolRemoved;
        }),
      );
      const actions = element(this.#doc, 'div', { class: 'user-task-actions' });
      actions.append(run, remove);
      card.append(element(this.#doc, 'h5', { class: 'ai-external-text' }, item.name), element(this.#doc, 'p', {}, line), actions);
      return card;
    });
    if (library.corruptCount > 0) {
      cards.push(element(this.#doc, 'p', {}, english(this.#doc) ? TASK_TEXT_EN.libraryCorrupt : m.libraryCorrupt));
    }
    this.#el('user-task-library').replaceChildren(...cards);
  }
}
