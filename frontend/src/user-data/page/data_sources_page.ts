// The "我的数据" section: adds folders through the native picker, lists the
// sources, imports and checks a connector file, installs it, switches and
// removes sources, and hands a source to the assistant. Every action goes
// through the page-wide UserDataManager; one operation at a time.
//
// Page event loop only. Names of sources and connectors are outside text:
// rendered with textContent under "ai-external-text", never as markup.

import { CapabilityError } from '../../contracts/tools';
import { format } from '../../i18n/messages';
import { CONNECTOR_LIMITS, DataError, toDataError } from '../../contracts/user-data';
import type { SourceChange } from '../manager/client';
import type { ChangeHandle, PreparedConnector, SourceView, UserDataManager } from '../manager/manager';
import { DATA_ERROR_MESSAGES, USER_DATA_MESSAGES as m } from '../messages';

export interface DataSourcesPageDeps {
  manager(): UserDataManager;
  appInstanceId(): string;
  /** Puts a text into the assistant's input. */
  compose(text: string): void;
  /** Returns to the conversation after composing. */
  back?(): void;
}

/** The user's message for a failure. */
export function dataErrorMessage(error: unknown): string {
  if (error instanceof Error && Object.hasOwn(DATA_ERROR_MESSAGES, error.message)) return DATA_ERROR_MESSAGES[error.message]!;
  const code = error instanceof CapabilityError ? error.code : toDataError(error).code;
  return DATA_ERROR_MESSAGES[code] ?? format(m.unknownFailure, { code });
}

const STATUS_LABELS: Readonly<Record<string, string>> = {
  connected: m.statusConnected,
  needs_connector: m.statusNeedsConnector,
  disabled: m.statusDisabled,
  needs_directory: m.statusNeedsDirectory,
  loading: m.statusLoading,
  updating: m.statusUpdating,
  error: m.statusIncomplete,
};

interface Elements {
  page: HTMLElement;
  add: HTMLButtonElement;
  status: HTMLElement;
  stop: HTMLButtonElement;
  empty: HTMLElement;
  list: HTMLElement;
  preview: HTMLElement;
  previewText: HTMLElement;
  install: HTMLButtonElement;
  dismiss: HTMLButtonElement;
  file: HTMLInputElement;
}

function make<K extends keyof HTMLElementTagNameMap>(
  doc: Document,
  tag: K,
  props: { id?: string; className?: string; text?: string } = {},
): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  if (props.id !== undefined) node.id = props.id;
  if (props.className !== undefined) node.className = props.className;
  if (props.text !== undefined) node.textContent = props.text;
  return node;
}

function button(doc: Document, text: string, props: { id?: string; className?: string; action?: string } = {}): HTMLButtonElement {
  const node = make(doc, 'button', { text, ...(props.id ? { id: props.id } : {}), ...(props.className ? { className: props.className } : {}) });
  node.type = 'button';
  if (props.action !== undefined) node.dataset.action = props.action;
  return node;
}

function buildSection(doc: Document): { section: HTMLDetailsElement; elements: Elements } {
  const section = make(doc, 'details', { id: 'user-data-settings', className: 'api-management user-data-settings' });
  const page = make(doc, 'div', { id: 'user-data-page', className: 'user-data-page' });
  page.setAttribute('aria-label', m.summary);
  const add = button(doc, m.add, { id: 'user-data-add', className: 'primary' });
  const feedback = make(doc, 'div', { className: 'user-data-feedback' });
  const status = make(doc, 'p', { id: 'user-data-status', className: 'ai-status' });
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  const stop = button(doc, m.stop, { id: 'user-data-stop' });
  stop.hidden = true;
  feedback.append(status, stop);
  const empty = make(doc, 'p', { id: 'user-data-empty', className: 'ai-notice', text: m.empty });
  const list = make(doc, 'div', { id: 'user-data-list' });
  list.setAttribute('aria-label', m.listLabel);
  const preview = make(doc, 'section', { id: 'user-data-preview', className: 'user-data-preview' });
  preview.setAttribute('aria-label', m.previewLabel);
  preview.hidden = true;
  const previewText = make(doc, 'div', { id: 'user-data-preview-text', className: 'ai-external-text' });
  const actions = make(doc, 'div', { className: 'ai-actions' });
  const install = button(doc, m.install, { id: 'user-data-install', className: 'primary' });
  const dismiss = button(doc, m.dismiss, { id: 'user-data-dismiss' });
  actions.append(install, dismiss);
  preview.append(make(doc, 'h3', { text: m.previewLabel }), previewText, actions);
  const file = make(doc, 'input', { id: 'user-data-file' });
  file.type = 'file';
  file.accept = '.cvc';
  file.hidden = true;
  file.setAttribute('aria-label', m.fileLabel);
  page.append(
    make(doc, 'p', { className: 'ai-notice', text: m.intro }),
    add,
    make(doc, 'p', { className: 'ai-notice', text: m.privacy }),
    feedback,
    empty,
    list,
    preview,
    file,
  );
  section.append(make(doc, 'summary', { text: m.summary }), page);
  return { section, elements: { page, add, status, stop, empty, list, preview, previewText, install, dismiss, file } };
}

export class DataSourcesPage {
  readonly section: HTMLDetailsElement;
  readonly #deps: DataSourcesPageDeps;
  readonly #el: Elements;
  #unsubscribe: (() => void) | null = null;
  #controller: AbortController | null = null;
  #preview: PreparedConnector | null = null;
  #pendingImport: string | null = null;
  #closed = false;
  #busy = false;
  #picking = false;
  #ready = false;
  #status = '';

  /** Builds the section and places it in `root` before `before` (or at the end). */
  constructor(root: HTMLElement, deps: DataSourcesPageDeps, before: Element | null = null) {
    const { section, elements } = buildSection(root.ownerDocument);
    this.section = section;
    this.#el = elements;
    this.#deps = deps;
    root.insertBefore(section, before);
    section.addEventListener('toggle', () => {
      if (section.open) void this.initialize();
    });
    elements.add.addEventListener('click', () => this.#pick());
    elements.stop.addEventListener('click', () => this.#controller?.abort());
    elements.dismiss.addEventListener('click', () => {
      if (this.#busy || this.#closed) return;
      this.#preview = null;
      this.#render();
    });
    elements.install.addEventListener('click', () => this.#install());
    elements.file.addEventListener('change', () => this.#imported());
    elements.list.addEventListener('click', (event) => this.#cardAction(event));
    this.#render();
  }

  async initialize(): Promise<void> {
    if (this.#closed) return;
    try {
      const manager = this.#deps.manager();
      this.#unsubscribe ??= manager.subscribe(() => this.#render());
      await manager.initialize();
      this.#ready = true;
    } catch (error) {
      this.#status = dataErrorMessage(error);
    }
    this.#render();
  }

  close(): void {
    this.#closed = true;
    this.#controller?.abort();
    this.#unsubscribe?.();
    this.#unsubscribe = null;
    this.#preview = null;
    this.#pendingImport = null;
  }

  async #run(progress: string, work: (signal: AbortSignal, checkpoint: () => void) => Promise<string>): Promise<void> {
    if (this.#closed || this.#busy) return;
    this.#busy = true;
    this.#status = progress;
    const controller = new AbortController();
    this.#controller = controller;
    this.#render();
    const checkpoint = (): void => {
      if (controller.signal.aborted || this.#closed) throw new DataError('data_cancelled');
    };
    try {
      const result = await work(controller.signal, checkpoint);
      if (!this.#closed) this.#status = result;
    } catch (error) {
      if (!this.#closed) this.#status = dataErrorMessage(error);
    } finally {
      this.#busy = false;
      this.#picking = false;
      this.#controller = null;
      this.#render();
    }
  }

  #pick(replacementId?: string): void {
    if (this.#busy || this.#closed) return;
    this.#picking = true;
    void this.#run(m.progressPick, async (_signal, checkpoint) => {
      const summary = await this.#deps.manager().pick(replacementId);
      checkpoint();
      if (summary === null) return m.pickCancelled;
      this.#preview = null;
      return m.picked;
    });
  }

  #imported(): void {
    const input = this.#el.file;
    const file = input.files?.[0];
    input.value = '';
    const sourceId = this.#pendingImport;
    this.#pendingImport = null;
    if (file === undefined || sourceId === null) return;
    void this.#run(m.progressImport, async (signal, checkpoint) => {
      this.#preview = null;
      if (!file.name.toLowerCase().endsWith('.cvc')) throw new DataError('data_source_type');
      if (file.size > CONNECTOR_LIMITS.sourceBytes) throw new DataError('data_source_too_large');
      const bytes = new Uint8Array(await file.arrayBuffer());
      checkpoint();
      if (bytes.length > CONNECTOR_LIMITS.sourceBytes) throw new DataError('data_source_too_large');
      let text: string;
      try {
        text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      } catch {
        throw new DataError('data_source_type');
      }
      const prepared = await this.#deps.manager().validate(sourceId, text, signal);
      checkpoint();
      this.#preview = prepared;
      return m.imported;
    });
  }

  async #apply(
    sourceId: string,
    revision: string,
    change: SourceChange,
    signal: AbortSignal,
    checkpoint: () => void,
    prepared?: PreparedConnector,
  ): Promise<void> {
    const manager = this.#deps.manager();
    let handle: ChangeHandle | null = null;
    try {
      handle = await manager.prepareChange(sourceId, revision, change, { signal, checkpoint }, prepared);
      await handle.commit();
    } catch (error) {
      if (handle !== null) {
        try {
          await handle.rollback();
        } catch {
          throw new CapabilityError('rollback_failed');
        }
      }
      throw error;
    } finally {
      handle?.dispose();
      await manager.idle();
    }
  }

  #install(): void {
    const preview = this.#preview;
    if (preview === null || this.#busy || this.#closed || this.#isStale(preview)) return;
    void this.#run(m.progressInstall, async (signal, checkpoint) => {
      await this.#apply(preview.sourceId, preview.revision, { kind: 'connector', source: preview.source }, signal, checkpoint, preview);
      this.#preview = null;
      return m.installed;
    });
  }

  #cardAction(event: Event): void {
    const target = (event.target as Element | null)?.closest('button[data-action]') as HTMLButtonElement | null;
    const card = target?.closest('.user-data-card') as HTMLElement | null;
    if (target === null || card === null || target.disabled || this.#busy || this.#closed) return;
    const sourceId = card.dataset.sourceId!;
    const view = this.#deps.manager().list().find((v) => v.id === sourceId);
    if (view === undefined) return;
    const action = target.dataset.action;
    if (action === 'import') {
      this.#pendingImport = sourceId;
      this.#el.file.click();
    } else if (action === 'reselect') this.#pick(sourceId);
    else if (action === 'ai') this.#askAi(view);
    else if (action === 'enable' || action === 'disable' || action === 'remove') {
      const change: SourceChange = action === 'remove' ? { kind: 'remove' } : { kind: 'enabled', enabled: action === 'enable' };
      void this.#run(m.progressUpdate, async (signal, checkpoint) => {
        await this.#apply(sourceId, view.revision, change, signal, checkpoint);
        if (this.#preview?.sourceId === sourceId) this.#preview = null;
        return action === 'remove' ? m.removed : action === 'disable' ? m.disabled : m.enabled;
      });
    }
  }

  #askAi(view: SourceView): void {
    const text =
      format(m.aiPrompt, { name: JSON.stringify(view.name), id: view.id }) +
      (view.hasConnector ? m.aiPromptFix : m.aiPromptNew) +
      m.aiPromptTail;
    try {
      this.#deps.compose(text);
      this.#deps.back?.();
    } catch (error) {
      this.#status = dataErrorMessage(error);
      this.#render();
    }
  }

  #isStale(preview: PreparedConnector): boolean {
    const view = this.#deps.manager().list().find((v) => v.id === preview.sourceId);
    return view === undefined || view.revision !== preview.revision || view.state !== 'ready';
  }

  #render(): void {
    if (this.#closed) return;
    const el = this.#el;
    const doc = el.page.ownerDocument;
    el.page.dataset.busy = String(this.#busy);
    el.page.dataset.ready = String(this.#ready);
    el.page.setAttribute('aria-busy', String(this.#busy));
    el.status.textContent = this.#status;
    let views: readonly SourceView[] = [];
    try {
      views = this.#ready ? this.#deps.manager().list() : [];
    } catch {
      views = [];
    }
    el.empty.hidden = views.length > 0;
    el.list.replaceChildren(...views.map((view) => this.#card(doc, view)));
    el.stop.hidden = !this.#busy || this.#picking;
    el.add.disabled = this.#busy;
    el.dismiss.disabled = this.#busy;
    const preview = this.#preview;
    el.preview.hidden = preview === null;
    if (preview !== null) {
      const stale = this.#isStale(preview);
      const lines = stale
        ? [m.previewStale]
        : [
            preview.manifest.name,
            format(m.previewCounts, { symbolCount: preview.preview.symbolCount, rowCount: preview.preview.rowCount }),
            m.previewNote,
          ];
      el.previewText.replaceChildren(...lines.map((line) => make(doc, 'p', { text: line })));
      el.install.disabled = this.#busy || stale;
    } else {
      el.install.disabled = true;
    }
  }

  #card(doc: Document, view: SourceView): HTMLElement {
    const card = make(doc, 'section', { className: 'user-data-card' });
    card.dataset.sourceId = view.id;
    card.dataset.state = view.status;
    card.append(make(doc, 'strong', { className: 'ai-external-text', text: view.name }));
    card.append(make(doc, 'p', { className: 'ai-notice', text: STATUS_LABELS[view.status] ?? m.statusIncomplete }));
    if (view.status === 'connected' && view.manifest !== undefined) {
      card.append(make(doc, 'p', { className: 'ai-external-text', text: view.manifest.name }));
    }
    if (view.errorCode !== undefined) {
      card.append(make(doc, 'p', { className: 'ai-notice', text: dataErrorMessage(new DataError(view.errorCode)) }));
    }
    const ready = view.state === 'ready';
    const actions = make(doc, 'div', { className: 'ai-actions' });
    const ai = button(doc, view.hasConnector ? m.askAiFix : m.askAi, { action: 'ai' });
    ai.disabled = this.#busy || !ready;
    const toggle =
      view.state === 'disabled' ? button(doc, m.enable, { action: 'enable' }) : button(doc, m.disable, { action: 'disable' });
    toggle.disabled = this.#busy;
    actions.append(ai, toggle);
    const more = make(doc, 'details');
    const moreActions = make(doc, 'div', { className: 'ai-actions' });
    const importButton = button(doc, m.importFile, { action: 'import' });
    importButton.disabled = this.#busy || !ready;
    const reselect = button(doc, m.reselect, { action: 'reselect' });
    reselect.disabled = this.#busy;
    const remove = button(doc, m.remove, { action: 'remove' });
    remove.disabled = this.#busy;
    moreActions.append(importButton, reselect, remove);
    more.append(make(doc, 'summary', { text: m.more }), moreActions);
    card.append(actions, more);
    return card;
  }
}
