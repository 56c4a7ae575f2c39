// The chat page of the AI panel: its elements, and the render of one
// conversation view into them. Model, tool and user text is written with
// textContent only. The transcript keeps one element per message and
// rewrites only the rows whose message changed, so the arriving answer is
// updated in place; the approvals list is rebuilt only when it changed.

import type { ApprovalView } from '../capabilities/mcp_server';
import type { ConversationView, TranscriptMessage } from './conversation';
import { approvalCard, type ApprovalInputLines } from './approval_card';
import { TOOL_LABELS, assistantMessages as m, errorMessage, localized } from './messages';

export const PROMPT_MAX_CHARS = 16_000;
const PROMPT_MIN_HEIGHT = 82;
const PROMPT_MAX_HEIGHT = 180;
const STICK_TO_BOTTOM_PX = 60;

/** Codes whose failed turn offers the settings page. */
export const SETTINGS_ERROR_CODES: ReadonlySet<string> = new Set([
  'authentication_failed',
  'access_denied',
  'endpoint_or_model_missing',
  'provider_rejected_request',
  'invalid_configuration',
  'invalid_endpoint',
  'insecure_endpoint',
  'api_key_required',
  'invalid_api_key',
  'endpoint_change_requires_key',
  'secure_storage_unavailable',
  'secure_storage_capacity',
  'secure_storage_invalid',
]);

export interface ElementProps {
  id?: string;
  className?: string;
  text?: string;
  attrs?: Record<string, string>;
}

export function element<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, props: ElementProps = {}): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  if (props.id !== undefined) node.id = props.id;
  if (props.className !== undefined) node.className = props.className;
  if (props.text !== undefined) node.textContent = props.text;
  for (const [name, value] of Object.entries(props.attrs ?? {})) node.setAttribute(name, value);
  return node;
}

export function button(doc: Document, id: string | undefined, text: string): HTMLButtonElement {
  const node = element(doc, 'button', id === undefined ? { text } : { id, text });
  node.type = 'button';
  return node;
}

export interface ChatElements {
  page: HTMLElement;
  modelLabel: HTMLElement;
  taskOpen: HTMLButtonElement;
  historyOpen: HTMLButtonElement;
  newChat: HTMLButtonElement;
  settingsOpen: HTMLButtonElement;
  transcript: HTMLElement;
  empty: HTMLElement;
  emptyHint: HTMLElement;
  connect: HTMLButtonElement;
  messages: HTMLElement;
  approvals: HTMLElement;
  status: HTMLElement;
  resume: HTMLButtonElement;
  errorSettings: HTMLButtonElement;
  prompt: HTMLTextAreaElement;
  cancel: HTMLButtonElement;
  send: HTMLButtonElement;
}

export function buildChatPage(doc: Document): ChatElements {
  const t = (text: string) => localized(doc, text);
  const page = element(doc, 'section', { id: 'api-chat-page', className: 'api-page', attrs: { 'aria-label': t(m.chatPage) } });
  const modelLabel = element(doc, 'span', { id: 'api-model-label', className: 'ai-external-text', text: t(m.notConnected) });
  const taskOpen = button(doc, 'api-task-open', t(m.taskOpen));
  taskOpen.hidden = true;
  const historyOpen = button(doc, 'api-history-open', t(m.historyOpen));
  const newChat = button(doc, 'api-new-chat', t(m.newChat));
  newChat.title = t(m.newChatTitle);
  const settingsOpen = button(doc, 'api-settings-open', t(m.settingsOpen));
  const header = element(doc, 'header', { className: 'api-header' });
  const actions = element(doc, 'div', { className: 'ai-actions' });
  actions.append(taskOpen, historyOpen, newChat, settingsOpen);
  header.append(modelLabel, actions);

  const transcript = element(doc, 'div', { id: 'api-transcript', className: 'api-transcript', attrs: { 'aria-label': t(m.transcript), tabindex: '0' } });
  const empty = element(doc, 'div', { id: 'api-empty', className: 'api-empty' });
  const emptyHint = element(doc, 'p', { id: 'api-empty-hint', text: t(m.emptyHintNoProfile) });
  const connect = button(doc, 'api-connect', t(m.connect));
  connect.className = 'primary';
  empty.append(element(doc, 'p', { className: 'api-empty-title', text: t(m.emptyTitle) }), emptyHint, connect);
  const messages = element(doc, 'div', { id: 'api-messages', className: 'ai-external-text', attrs: { 'aria-busy': 'false' } });
  transcript.append(empty, messages);
  const approvals = element(doc, 'div', { id: 'api-approvals', attrs: { 'aria-label': t(m.approvals) } });

  const composer = element(doc, 'form', { className: 'api-composer' });
  const status = element(doc, 'p', { id: 'api-run-status', className: 'api-run-status', attrs: { role: 'status', 'aria-live': 'polite' } });
  const resume = button(doc, 'api-resume', t(m.resume));
  resume.hidden = true;
  const errorSettings = button(doc, 'api-error-settings', t(m.errorSettings));
  errorSettings.hidden = true;
  const label = element(doc, 'label', { text: t(m.promptLabel) });
  label.htmlFor = 'api-prompt';
  const prompt = element(doc, 'textarea', { id: 'api-prompt', attrs: { placeholder: t(m.promptPlaceholder) } });
  prompt.rows = 3;
  prompt.maxLength = PROMPT_MAX_CHARS;
  prompt.spellcheck = false;
  const cancel = button(doc, 'api-cancel', t(m.cancel));
  cancel.hidden = true;
  const send = button(doc, 'api-send', t(m.send));
  send.className = 'primary';
  send.disabled = true;
  const recovery = element(doc, 'div', { className: 'ai-actions' });
  recovery.append(resume, errorSettings);
  const buttons = element(doc, 'div', { className: 'ai-actions' });
  buttons.append(cancel, send);
  composer.append(status, recovery, label, prompt, buttons, element(doc, 'p', { className: 'api-hint', text: t(m.composerHint) }));
  page.append(header, transcript, approvals, composer);
  return {
    page,
    modelLabel,
    taskOpen,
    historyOpen,
    newChat,
    settingsOpen,
    transcript,
    empty,
    emptyHint,
    connect,
    messages,
    approvals,
    status,
    resume,
    errorSettings,
    prompt,
    cancel,
    send,
  };
}

/** Height rule of the prompt: 82 px, growing with its content up to 180 px. */
export function resizePrompt(prompt: HTMLTextAreaElement): void {
  prompt.style.height = `${PROMPT_MIN_HEIGHT}px`;
  prompt.style.height = `${Math.min(PROMPT_MAX_HEIGHT, Math.max(PROMPT_MIN_HEIGHT, prompt.scrollHeight))}px`;
}

/** The Enter that sends: no Shift, and no input method composing. */
export function isSendKey(event: KeyboardEvent): boolean {
  return event.key === 'Enter' && !event.shiftKey && !event.isComposing && event.keyCode !== 229;
}

/** The text a transcript row shows (Chinese; the caller localises). */
export function rowText(message: TranscriptMessage, t: (text: string) => string): string {
  if (message.role === 'tool') {
    const space = message.text.indexOf(' ');
    const name = space < 0 ? message.text : message.text.slice(0, space);
    const label = Object.hasOwn(TOOL_LABELS, name) ? TOOL_LABELS[name] : message.toolTitle;
    if (label !== undefined) {
      const running = message.text.endsWith(' …');
      const marker = message.text.indexOf(' · ');
      const code = marker < 0 ? '' : message.text.slice(marker + 3);
      return `${t(label)} ${running ? '…' : `· ${code === 'ok' ? t(m.toolDone) : t(errorMessage(code))}`}`;
    }
  }
  return message.text !== '' ? message.text : '…';
}

export interface ChatState {
  view: ConversationView;
  model: string | null;
  hasProfile: boolean;
  working: boolean;
  errorText: string;
  historyText: string;
}

/** Renders one state into the chat page; remembers what it wrote to skip unchanged parts. */
export class ChatRenderer {
  readonly #ui: ChatElements;
  readonly #root: HTMLElement;
  readonly #toggle: HTMLElement;
  readonly #onApprove: (id: string, yes: boolean) => void;
  readonly #approvalLines: ApprovalInputLines | undefined;
  readonly #rows: Array<{ key: string; node: HTMLDivElement }> = [];
  #approvalsKey = '';

  constructor(
    ui: ChatElements,
    root: HTMLElement,
    toggle: HTMLElement,
    onApprove: (id: string, yes: boolean) => void,
    approvalLines?: ApprovalInputLines,
  ) {
    this.#ui = ui;
    this.#root = root;
    this.#toggle = toggle;
    this.#onApprove = onApprove;
    this.#approvalLines = approvalLines;
  }

  render(state: ChatState): void {
    const ui = this.#ui;
    const doc = ui.page.ownerDocument;
    const t = (text: string) => localized(doc, text);
    const { view } = state;
    this.#root.dataset.runState = view.status;
    this.#root.dataset.runFailed = String(view.failed);
    this.#root.dataset.runBusy = String(view.busy);
    ui.messages.setAttribute('aria-busy', String(view.busy));
    ui.modelLabel.textContent = state.model ?? t(m.notConnected);
    ui.empty.hidden = view.messages.length > 0;
    ui.connect.hidden = state.hasProfile;
    ui.connect.disabled = state.working;
    ui.emptyHint.textContent = t(state.hasProfile ? m.emptyHintReady : m.emptyHintNoProfile);
    ui.send.disabled = state.working || !state.hasProfile || ui.prompt.value.trim() === '';
    ui.send.hidden = view.busy;
    ui.cancel.hidden = !view.busy;
    ui.cancel.disabled = !view.busy;
    ui.resume.hidden = !(view.failed && view.canResume) || state.working;
    ui.resume.disabled = !state.hasProfile;
    ui.errorSettings.hidden = !(view.failed && SETTINGS_ERROR_CODES.has(view.status));
    ui.status.textContent = this.#statusText(state, t);
    this.#toggle.dataset.apiPending = String(view.approvals.length > 0);
    this.#renderMessages(view.messages, t);
    this.#renderApprovals(view.approvals);
  }

  #statusText(state: ChatState, t: (text: string) => string): string {
    const { view } = state;
    if (view.approvals.length > 0) return t(m.statusApprovals);
    if (view.failed) return `${t(errorMessage(view.status))} ${t(view.canResume ? m.tailResumable : m.tailFinal)}`;
    if (state.errorText !== '') return t(state.errorText);
    if (state.historyText !== '') return t(state.historyText);
    if (view.messages.length > 0 && !state.hasProfile) return t(m.statusNeedsProfile);
    if (view.notice !== '') return t(errorMessage(view.notice));
    switch (view.status) {
      case 'requesting':
        return t(m.statusRequesting);
      case 'thinking':
        return t(m.statusThinking);
      case 'receiving':
        return t(m.statusReceiving);
      case 'tool_running':
        return t(m.statusToolRunning);
      case 'chart_changed':
        return t(m.statusChartChanged);
      default:
        return '';
    }
  }

  #renderMessages(messages: readonly TranscriptMessage[], t: (text: string) => string): void {
    const container = this.#ui.messages;
    const scroller = this.#ui.transcript;
    const atBottom = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= STICK_TO_BOTTOM_PX;
    let changed = false;
    messages.forEach((message, index) => {
      const key = JSON.stringify(message);
      let row = this.#rows[index];
      if (row !== undefined && row.key === key) return;
      changed = true;
      if (row === undefined) {
        row = { key, node: element(container.ownerDocument, 'div', { className: 'api-message' }) };
        this.#rows.push(row);
        container.append(row.node);
      }
      row.key = key;
      const node = row.node;
      node.dataset.role = message.role;
      if (message.incomplete === true) {
        node.dataset.incomplete = 'true';
        node.dataset.interruptedLabel = t(m.interrupted);
      } else {
        delete node.dataset.incomplete;
        delete node.dataset.interruptedLabel;
      }
      node.textContent = rowText(message, t);
    });
    while (this.#rows.length > messages.length) {
      this.#rows.pop()!.node.remove();
      changed = true;
    }
    if (changed && atBottom) scroller.scrollTop = scroller.scrollHeight;
  }

  #renderApprovals(approvals: readonly ApprovalView[]): void {
    const key = JSON.stringify(approvals);
    if (key === this.#approvalsKey) return;
    this.#approvalsKey = key;
    const doc = this.#ui.approvals.ownerDocument;
    this.#ui.approvals.replaceChildren(
      ...approvals.map((approval) =>
        approvalCard(doc, approval, (yes) => this.#onApprove(approval.id, yes), { inputLines: this.#approvalLines }),
      ),
    );
  }
}
