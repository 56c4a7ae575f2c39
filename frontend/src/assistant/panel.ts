// The AI panel (#ai-api-root): the chat page, the history page and the
// settings page around one AssistantConversation. It edits and saves the
// provider settings through ai_api_configure, restores the saved profile at
// start, and keeps every conversation in the ConversationStore: saved after
// each send, continue and stop, before a configuration save, a new chat or
// opening the history, and by an autosave at most once a second while the
// conversation changes.
//
// Runs on the page's event loop. The saving flag keeps a configuration save,
// the start-up load, sends and history openings from overlapping; renders
// are coalesced to one per 40 ms and read the conversation's view afresh.

import type { ApprovalInputLines } from './approval_card';
import type { AiConfigure, AiSettings, SettingsSnapshot } from '../bridge/commands';
import { format } from '../i18n/messages';
import type { CapabilityHost } from '../capabilities/runtime';
import type { ModelClient } from './api_client';
import {
  ChatRenderer,
  PROMPT_MAX_CHARS,
  buildChatPage,
  button,
  element,
  isSendKey,
  resizePrompt,
  type ChatElements,
} from './chat_page';
import { AssistantConversation } from './conversation';
import type { ConversationEntry, ConversationStore } from './conversation_store';
import { assistantMessages as m, errorMessage, localized } from './messages';
import { AssistantFailure, failureCode } from './model_stream';

const RENDER_DELAY_MS = 40;
const AUTOSAVE_DELAY_MS = 1000;
const TITLE_CHARS = 80;

export type PresetId = 'deepseek' | 'openai-responses' | 'anthropic' | 'qwen';

export interface AiPreset {
  readonly protocol: AiSettings['protocol'];
  readonly endpoint: string;
  readonly model: string;
  readonly chatTokenField: string;
  readonly maxTokens: number;
  readonly timeoutSeconds: number;
}

export const AI_PRESETS: Readonly<Record<PresetId, AiPreset>> = Object.freeze({
  deepseek: Object.freeze({
    protocol: 'chat',
    endpoint: 'https://api.deepseek.com/chat/completions',
    model: 'deepseek-flash',
    chatTokenField: 'max_tokens',
    maxTokens: 16384,
    timeoutSeconds: 300,
  }),
  'openai-responses': Object.freeze({
    protocol: 'responses',
    endpoint: 'https://api.openai.com/v1/responses',
    model: '',
    chatTokenField: 'max_completion_tokens',
    maxTokens: 16384,
    timeoutSeconds: 300,
  }),
  anthropic: Object.freeze({
    protocol: 'anthropic',
    endpoint: 'https://api.anthropic.com/v1/messages',
    model: '',
    chatTokenField: 'max_tokens',
    maxTokens: 8192,
    timeoutSeconds: 300,
  }),
  qwen: Object.freeze({
    protocol: 'chat',
    endpoint: 'https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions',
    model: '',
    chatTokenField: 'max_tokens',
    maxTokens: 8192,
    timeoutSeconds: 300,
  }),
});

/** The first preset with the settings' endpoint and protocol, else "custom". */
export function presetOf(settings: Pick<AiSettings, 'endpoint' | 'protocol'>): PresetId | 'custom' {
  for (const [id, preset] of Object.entries(AI_PRESETS) as Array<[PresetId, AiPreset]>) {
    if (preset.endpoint === settings.endpoint && preset.protocol === settings.protocol) return id;
  }
  return 'custom';
}

/** The title of a conversation: its first non-blank user message, collapsed, at most 80 characters. */
export function conversationTitle(messages: ReadonlyArray<{ role: string; text: string }>, fallback: string): string {
  const first = messages.find((message) => message.role === 'user' && message.text.trim() !== '');
  if (first === undefined) return fallback;
  return [...first.text.replace(/\s+/g, ' ').trim()].slice(0, TITLE_CHARS).join('');
}

export interface ProfileClient extends ModelClient {
  configure(input: AiConfigure): Promise<SettingsSnapshot>;
  load(): Promise<SettingsSnapshot | null>;
}

export interface AssistantPanelOptions {
  now?: () => number;
  randomId?: () => string;
  /** The lines an approval card shows for a tool's input (as in the MCP section). */
  approvalLines?: ApprovalInputLines;
}

interface SettingsElements {
  page: HTMLElement;
  back: HTMLButtonElement;
  form: HTMLFormElement;
  preset: HTMLSelectElement;
  model: HTMLInputElement;
  modelOptions: HTMLDataListElement;
  key: HTMLInputElement;
  advanced: HTMLDetailsElement;
  protocol: HTMLSelectElement;
  endpoint: HTMLInputElement;
  noKey: HTMLInputElement;
  stream: HTMLInputElement;
  usage: HTMLInputElement;
  tokenField: HTMLSelectElement;
  maxTokens: HTMLInputElement;
  timeout: HTMLInputElement;
  localHttp: HTMLInputElement;
  save: HTMLButtonElement;
  status: HTMLElement;
  dataSources: HTMLElement;
  mcp: HTMLElement;
}

interface HistoryElements {
  page: HTMLElement;
  back: HTMLButtonElement;
  list: HTMLElement;
  empty: HTMLElement;
  /** Says how many old conversations the store dropped to stay within its budget. */
  trimmed: HTMLElement;
}

function select(doc: Document, id: string, options: ReadonlyArray<readonly [string, string]>): HTMLSelectElement {
  const node = element(doc, 'select', { id });
  for (const [value, text] of options) {
    const option = element(doc, 'option', { text });
    option.value = value;
    node.append(option);
  }
  return node;
}

function field(doc: Document, label: string, control: HTMLElement): HTMLElement {
  const wrapper = element(doc, 'label', { className: 'api-field' });
  wrapper.append(element(doc, 'span', { text: label }), control);
  return wrapper;
}

function checkbox(doc: Document, id: string, label: string, checked = false): [HTMLElement, HTMLInputElement] {
  const input = element(doc, 'input', { id });
  input.type = 'checkbox';
  input.checked = checked;
  const wrapper = element(doc, 'label', { className: 'api-check' });
  wrapper.append(input, element(doc, 'span', { text: label }));
  return [wrapper, input];
}

function pageHeader(doc: Document, backId: string, title: string): [HTMLElement, HTMLButtonElement] {
  const t = (text: string) => localized(doc, text);
  const header = element(doc, 'header', { className: 'api-header' });
  const back = button(doc, backId, t(m.back));
  header.append(back, element(doc, 'h3', { text: title }));
  return [header, back];
}

function buildSettingsPage(doc: Document): SettingsElements {
  const t = (text: string) => localized(doc, text);
  const page = element(doc, 'section', { id: 'api-settings-page', className: 'api-page', attrs: { 'aria-label': t(m.settingsPage) } });
  page.hidden = true;
  const [header, back] = pageHeader(doc, 'api-settings-back', t(m.settingsPage));
  const form = element(doc, 'form', { id: 'api-config-form', attrs: { autocomplete: 'off' } });
  const preset = select(doc, 'api-preset', [
    ['deepseek', 'DeepSeek'],
    ['openai-responses', 'OpenAI'],
    ['anthropic', 'Anthropic / Claude'],
    ['qwen', t(m.presetQwen)],
    ['custom', t(m.presetCustom)],
  ]);
  const model = element(doc, 'input', { id: 'api-model', attrs: { list: 'api-model-options', placeholder: t(m.modelPlaceholder) } });
  model.required = true;
  model.maxLength = 128;
  model.spellcheck = false;
  const modelOptions = element(doc, 'datalist', { id: 'api-model-options' });
  const key = element(doc, 'input', { id: 'api-key', attrs: { autocomplete: 'new-password' } });
  key.type = 'password';
  key.maxLength = 2048;
  const advanced = element(doc, 'details', { id: 'api-settings' });
  const protocol = select(doc, 'api-protocol', [
    ['chat', t(m.protocolChat)],
    ['responses', 'OpenAI Responses'],
    ['anthropic', t(m.protocolAnthropic)],
  ]);
  const endpoint = element(doc, 'input', {
    id: 'api-endpoint',
    attrs: { placeholder: 'https://api.example.com/v1/chat/completions' },
  });
  endpoint.type = 'url';
  endpoint.required = true;
  endpoint.spellcheck = false;
  const [noKeyRow, noKey] = checkbox(doc, 'api-no-key', t(m.noKey));
  const [streamRow, stream] = checkbox(doc, 'api-stream', t(m.stream), true);
  const [usageRow, usage] = checkbox(doc, 'api-usage', t(m.usage), true);
  const tokenField = select(doc, 'api-token-field', [
    ['max_tokens', t(m.tokenFieldMax)],
    ['max_completion_tokens', t(m.tokenFieldCompletion)],
  ]);
  const maxTokens = element(doc, 'input', { id: 'api-max-tokens' });
  maxTokens.type = 'number';
  maxTokens.min = '128';
  maxTokens.max = '1000000';
  maxTokens.value = '16384';
  const timeout = element(doc, 'input', { id: 'api-timeout' });
  timeout.type = 'number';
  timeout.min = '15';
  timeout.max = '3600';
  timeout.value = '300';
  const [localHttpRow, localHttp] = checkbox(doc, 'api-local-http', t(m.localHttp));
  advanced.append(
    element(doc, 'summary', { text: t(m.advanced) }),
    field(doc, t(m.protocol), protocol),
    field(doc, t(m.endpoint), endpoint),
    noKeyRow,
    streamRow,
    usageRow,
    field(doc, t(m.tokenField), tokenField),
    field(doc, t(m.maxTokens), maxTokens),
    field(doc, t(m.timeout), timeout),
    element(doc, 'p', { className: 'api-notice', text: t(m.timeoutNotice) }),
    localHttpRow,
    element(doc, 'p', { className: 'api-notice', text: t(m.localHttpNotice) }),
  );
  const save = element(doc, 'button', { id: 'api-save', className: 'api-primary primary', text: t(m.save) });
  save.type = 'submit';
  form.append(field(doc, t(m.preset), preset), field(doc, t(m.model), model), modelOptions, field(doc, 'API Key', key), advanced, save);
  const status = element(doc, 'p', { id: 'api-config-status', text: t(m.configNone), attrs: { role: 'status', 'aria-live': 'polite' } });
  const dataSources = element(doc, 'details', { id: 'api-data-sources', className: 'api-management' });
  dataSources.append(element(doc, 'summary', { text: t(m.dataSourcesSummary) }), element(doc, 'p', { text: t(m.dataSourcesPending) }));
  const mcp = element(doc, 'div', { className: 'api-mcp-slot' });
  page.append(header, element(doc, 'p', { className: 'api-notice', text: t(m.settingsNotice) }), form, status, dataSources, mcp);
  return {
    page,
    back,
    form,
    preset,
    model,
    modelOptions,
    key,
    advanced,
    protocol,
    endpoint,
    noKey,
    stream,
    usage,
    tokenField,
    maxTokens,
    timeout,
    localHttp,
    save,
    status,
    dataSources,
    mcp,
  };
}

function buildHistoryPage(doc: Document): HistoryElements {
  const t = (text: string) => localized(doc, text);
  const page = element(doc, 'section', { id: 'api-history-page', className: 'api-page', attrs: { 'aria-label': t(m.historyPage) } });
  page.hidden = true;
  const [header, back] = pageHeader(doc, 'api-history-back', t(m.historyPage));
  const list = element(doc, 'div', { id: 'api-history-list', attrs: { tabindex: '0' } });
  const empty = element(doc, 'p', { id: 'api-history-empty', text: t(m.historyEmpty) });
  const trimmed = element(doc, 'p', { id: 'api-history-trimmed', className: 'api-notice' });
  trimmed.hidden = true;
  page.append(header, element(doc, 'p', { className: 'api-notice', text: t(m.historyNotice) }), trimmed, list, empty);
  return { page, back, list, empty, trimmed };
}

export class AssistantPanel {
  readonly conversation: AssistantConversation;
  /** Where the MCP section of the settings page goes. */
  readonly mcpRoot: HTMLElement;
  /** The settings page's place for the data sources section (replaced by it). */
  readonly dataSourcesSlot: HTMLElement;
  /** Resolves when the start-up load of the saved profile and the history has finished. */
  readonly ready: Promise<void>;
  readonly #root: HTMLElement;
  readonly #client: ProfileClient;
  readonly #store: ConversationStore;
  readonly #now: () => number;
  readonly #randomId: () => string;
  readonly #chat: ChatElements;
  readonly #settings: SettingsElements;
  readonly #history: HistoryElements;
  readonly #renderer: ChatRenderer;
  #profile: SettingsSnapshot | null = null;
  #dirty = true;
  #saving = false;
  #configStatus: string = m.configNone;
  #conversationId: string;
  #createdAt: number;
  #errorText = '';
  #historyText = '';
  /** Old conversations the store dropped for its budget since the panel started. */
  #droppedConversations = 0;
  #entries: ConversationEntry[] = [];
  #entriesKey = '';
  #renderTimer: ReturnType<typeof setTimeout> | null = null;
  #autosaveTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    root: HTMLElement,
    toggle: HTMLElement,
    host: CapabilityHost,
    client: ProfileClient,
    store: ConversationStore,
    options: AssistantPanelOptions = {},
  ) {
    this.#root = root;
    this.#client = client;
    this.#store = store;
    this.#now = options.now ?? Date.now;
    this.#randomId = options.randomId ?? (() => crypto.randomUUID());
    this.#conversationId = this.#randomId();
    this.#createdAt = this.#now();
    const doc = root.ownerDocument;
    root.setAttribute('aria-label', localized(doc, m.panelLabel));
    this.#chat = buildChatPage(doc);
    this.#settings = buildSettingsPage(doc);
    this.#history = buildHistoryPage(doc);
    this.mcpRoot = this.#settings.mcp;
    this.dataSourcesSlot = this.#settings.dataSources;
    root.append(this.#chat.page, this.#history.page, this.#settings.page);
    this.conversation = new AssistantConversation(host, client, () => {
      this.#scheduleRender();
      this.#scheduleAutosave();
    });
    this.#renderer = new ChatRenderer(
      this.#chat,
      root,
      toggle,
      (id, yes) => this.conversation.approve(id, yes),
      options.approvalLines,
    );
    this.#wire();
    this.#applyPreset();
    this.#configStatus = m.configNone;
    this.#render();
    this.ready = Promise.all([this.#refreshHistory().then(() => this.#render()), this.#loadProfile()]).then(() => {});
  }

  /** Puts a prepared request into the composer; "data_composer_full" when it would not fit. */
  draftMessage(text: string): void {
    const prompt = this.#chat.prompt;
    const next = prompt.value.trim() === '' ? text : `${prompt.value}\n\n${text}`;
    if (next.length > PROMPT_MAX_CHARS) throw new AssistantFailure('data_composer_full');
    prompt.value = next;
    this.#showPage('chat');
    resizePrompt(prompt);
    this.#render();
  }

  /** The chart changed. */
  invalidate(): void {
    this.conversation.invalidate();
    this.#scheduleRender();
  }

  close(): void {
    if (this.#renderTimer !== null) clearTimeout(this.#renderTimer);
    if (this.#autosaveTimer !== null) clearTimeout(this.#autosaveTimer);
    this.#renderTimer = null;
    this.#autosaveTimer = null;
    if (this.conversation.view().busy) this.conversation.cancel();
  }

  get #working(): boolean {
    return this.#saving || this.conversation.view().busy;
  }

  #wire(): void {
    const chat = this.#chat;
    const settings = this.#settings;
    chat.send.addEventListener('click', () => void this.#send());
    chat.prompt.addEventListener('keydown', (event) => {
      if (!isSendKey(event)) return;
      event.preventDefault();
      void this.#send();
    });
    chat.prompt.addEventListener('input', () => {
      resizePrompt(chat.prompt);
      this.#scheduleRender();
    });
    chat.cancel.addEventListener('click', () => {
      this.conversation.cancel();
      void this.#saveConversation(false);
    });
    chat.resume.addEventListener('click', () => void this.#resume());
    chat.newChat.addEventListener('click', () => void this.#newChat());
    chat.connect.addEventListener('click', () => {
      if (!this.#working) this.#showPage('settings');
    });
    chat.settingsOpen.addEventListener('click', () => this.#showPage('settings'));
    chat.errorSettings.addEventListener('click', () => this.#showPage('settings'));
    chat.historyOpen.addEventListener('click', () => void this.#openHistory());
    settings.back.addEventListener('click', () => this.#showPage('chat'));
    this.#history.back.addEventListener('click', () => this.#showPage('chat'));
    settings.preset.addEventListener('change', () => this.#applyPreset());
    settings.form.addEventListener('input', (event) => {
      if (event.target === settings.preset) return;
      this.#markDirty();
    });
    settings.form.addEventListener('submit', (event) => {
      event.preventDefault();
      void this.#saveConfiguration();
    });
  }

  #markDirty(): void {
    this.#dirty = true;
    this.#configStatus = m.configDirty;
    this.#scheduleRender();
  }

  #applyPreset(): void {
    const ui = this.#settings;
    const id = ui.preset.value as PresetId | 'custom';
    const preset = id === 'custom' ? null : AI_PRESETS[id];
    if (preset !== null) {
      ui.protocol.value = preset.protocol;
      ui.endpoint.value = preset.endpoint;
      ui.model.value = preset.model;
      ui.tokenField.value = preset.chatTokenField;
      ui.maxTokens.value = String(preset.maxTokens);
      ui.timeout.value = String(preset.timeoutSeconds);
      ui.key.value = '';
      ui.noKey.checked = false;
      ui.localHttp.checked = false;
    }
    this.#fillModelOptions(preset?.model ?? '');
    ui.advanced.open = id === 'custom';
    this.#markDirty();
  }

  #fillModelOptions(model: string): void {
    const options = this.#settings.modelOptions;
    options.replaceChildren();
    if (model !== '') {
      const option = element(options.ownerDocument, 'option');
      option.value = model;
      options.append(option);
    }
  }

  #readForm(): AiSettings {
    const ui = this.#settings;
    return {
      protocol: ui.protocol.value as AiSettings['protocol'],
      endpoint: ui.endpoint.value.trim(),
      model: ui.model.value.trim(),
      stream: ui.stream.checked,
      tools: true,
      includeUsage: ui.usage.checked,
      chatTokenField: ui.tokenField.value,
      maxTokens: Number(ui.maxTokens.value),
      timeoutSeconds: Number(ui.timeout.value),
      allowLocalHttp: ui.localHttp.checked,
    };
  }

  #applyProfile(profile: SettingsSnapshot | null): void {
    this.#profile = profile;
    this.#dirty = profile === null || !profile.settings.tools;
    this.conversation.reset(profile);
    this.#conversationId = this.#randomId();
    this.#createdAt = this.#now();
    this.#errorText = '';
    const ui = this.#settings;
    ui.key.value = '';
    if (profile === null) return;
    const { settings } = profile;
    ui.protocol.value = settings.protocol;
    ui.endpoint.value = settings.endpoint;
    ui.model.value = settings.model;
    ui.tokenField.value = settings.chatTokenField;
    ui.maxTokens.value = String(settings.maxTokens);
    ui.timeout.value = String(settings.timeoutSeconds);
    ui.stream.checked = settings.stream;
    ui.usage.checked = settings.includeUsage;
    ui.localHttp.checked = settings.allowLocalHttp;
    ui.noKey.checked = !profile.hasKey;
    const preset = presetOf(settings);
    ui.preset.value = preset;
    this.#fillModelOptions(preset === 'custom' ? '' : AI_PRESETS[preset].model);
    this.#configStatus = settings.tools ? m.configReady : m.configLegacy;
    ui.advanced.open = false;
  }

  async #saveConfiguration(): Promise<void> {
    if (this.#working) return;
    if (!this.#dirty && this.#profile !== null) {
      this.#showPage('chat');
      return;
    }
    this.#saving = true;
    this.#configStatus = m.configSaving;
    this.#render();
    const ui = this.#settings;
    const typed = ui.key.value.trim();
    const key = ui.noKey.checked ? '' : typed === '' ? null : typed;
    ui.key.value = '';
    try {
      await this.#saveConversation(false);
      const snapshot = await this.#client.configure({
        settings: this.#readForm(),
        key,
        remember: true,
        expectedRevision: this.#profile?.revision ?? null,
      });
      this.#applyProfile(snapshot);
      this.#showPage('chat');
    } catch (reason) {
      this.#dirty = true;
      this.#configStatus = errorMessage(failureCode(reason));
    } finally {
      this.#saving = false;
      this.#render();
    }
  }

  async #loadProfile(): Promise<void> {
    if (this.#working) return;
    this.#saving = true;
    this.#configStatus = m.configLoading;
    this.#render();
    try {
      const snapshot = await this.#client.load();
      this.#applyProfile(snapshot);
      if (snapshot === null) this.#configStatus = m.configNone;
    } catch (reason) {
      this.#configStatus = errorMessage(failureCode(reason));
    } finally {
      this.#saving = false;
      this.#render();
    }
  }

  async #send(): Promise<void> {
    const prompt = this.#chat.prompt;
    const text = prompt.value;
    if (this.#working || this.#profile === null || text.trim() === '') return;
    prompt.value = '';
    resizePrompt(prompt);
    this.#errorText = '';
    this.#render();
    try {
      await this.conversation.send(text);
    } catch (reason) {
      if (prompt.value === '') prompt.value = text;
      this.#errorText = errorMessage(failureCode(reason));
    }
    this.#render();
    await this.#saveConversation(false);
  }

  async #resume(): Promise<void> {
    if (this.#working || this.#profile === null) return;
    this.#errorText = '';
    try {
      await this.conversation.resume();
    } catch (reason) {
      this.#errorText = errorMessage(failureCode(reason));
    }
    this.#render();
    await this.#saveConversation(false);
  }

  async #newChat(): Promise<void> {
    if (this.conversation.view().busy) this.conversation.cancel();
    await this.#saveConversation(false);
    this.#conversationId = this.#randomId();
    this.#createdAt = this.#now();
    this.conversation.reset(this.#profile);
    this.#errorText = '';
    this.#historyText = '';
    this.#showPage('chat');
  }

  async #openHistory(): Promise<void> {
    await this.#saveConversation(true);
    await this.#refreshHistory();
    this.#showPage('history');
  }

  async #openEntry(id: string): Promise<void> {
    if (this.#working) return;
    await this.#saveConversation(false);
    try {
      const record = await this.#store.load(id);
      if (record === null) {
        this.#historyText = m.historyGone;
        await this.#refreshHistory();
        this.#render();
        return;
      }
      this.#conversationId = record.id;
      this.#createdAt = record.createdAt;
      this.conversation.restore(this.#profile, record.snapshot);
      this.#errorText = '';
      this.#historyText = '';
      this.#showPage('chat');
    } catch {
      this.#historyText = m.historyOpenFailed;
      this.#render();
    }
  }

  /** Saves the conversation once it holds a user message; unless `auto`, then reads the history list again. */
  async #saveConversation(auto: boolean): Promise<void> {
    const snapshot = this.conversation.snapshot();
    if (!snapshot.messages.some((message) => message.role === 'user' && message.text.trim() !== '')) return;
    try {
      this.#droppedConversations += await this.#store.save({
        id: this.#conversationId,
        title: conversationTitle(snapshot.messages, m.untitled),
        createdAt: this.#createdAt,
        updatedAt: Math.max(this.#now(), this.#createdAt),
        snapshot,
      });
      this.#historyText = '';
      if (!auto) await this.#refreshHistory();
    } catch {
      this.#historyText = m.historySaveFailed;
    }
    this.#scheduleRender();
  }

  async #refreshHistory(): Promise<void> {
    try {
      this.#entries = await this.#store.list();
      this.#historyText = '';
    } catch {
      this.#entries = [];
      this.#historyText = m.historyReadFailed;
    }
    this.#scheduleRender();
  }

  #showPage(page: 'chat' | 'history' | 'settings'): void {
    this.#chat.page.hidden = page !== 'chat';
    this.#history.page.hidden = page !== 'history';
    this.#settings.page.hidden = page !== 'settings';
    if (page === 'chat') this.#chat.prompt.focus();
    else if (page === 'history') this.#history.list.focus();
    else this.#settings.preset.focus();
    this.#render();
  }

  #scheduleAutosave(): void {
    if (this.#autosaveTimer !== null) return;
    this.#autosaveTimer = setTimeout(() => {
      this.#autosaveTimer = null;
      void this.#saveConversation(true);
    }, AUTOSAVE_DELAY_MS);
  }

  #scheduleRender(): void {
    if (this.#renderTimer !== null) return;
    this.#renderTimer = setTimeout(() => {
      this.#renderTimer = null;
      this.#render();
    }, RENDER_DELAY_MS);
  }

  #render(): void {
    if (this.#renderTimer !== null) {
      clearTimeout(this.#renderTimer);
      this.#renderTimer = null;
    }
    const doc = this.#root.ownerDocument;
    const t = (text: string) => localized(doc, text);
    const working = this.#working;
    this.#renderer.render({
      view: this.conversation.view(),
      model: this.#profile?.settings.model ?? null,
      hasProfile: this.#profile !== null,
      working,
      errorText: this.#errorText,
      historyText: this.#historyText,
    });
    const ui = this.#settings;
    ui.status.textContent = t(this.#configStatus);
    ui.key.placeholder = t(this.#profile?.hasKey === true ? m.keyPlaceholderKept : m.keyPlaceholderNew);
    for (const control of ui.form.querySelectorAll<HTMLInputElement | HTMLSelectElement | HTMLButtonElement>('input, select, button')) {
      control.disabled = working;
    }
    const trimmed = this.#history.trimmed;
    trimmed.hidden = this.#droppedConversations === 0;
    trimmed.textContent = trimmed.hidden ? '' : t(format(m.historyTrimmed, { count: this.#droppedConversations }));
    this.#renderHistory(t);
  }

  #renderHistory(t: (text: string) => string): void {
    const key = JSON.stringify(this.#entries) + this.#root.ownerDocument.documentElement.lang;
    if (key === this.#entriesKey) return;
    this.#entriesKey = key;
    const doc = this.#root.ownerDocument;
    const locale = doc.documentElement.lang === 'en-US' ? 'en-US' : 'zh-CN';
    this.#history.empty.hidden = this.#entries.length > 0;
    this.#history.empty.textContent = t(m.historyEmpty);
    this.#history.list.replaceChildren(
      ...this.#entries.map((entry) => {
        const row = button(doc, undefined, '');
        row.className = 'api-history-row';
        row.dataset.conversationId = entry.id;
        const main = element(doc, 'span', { className: 'api-history-row-main' });
        main.append(
          element(doc, 'span', { className: 'api-history-title ai-external-text', text: entry.title }),
          element(doc, 'span', { className: 'api-history-time', text: new Date(entry.updatedAt).toLocaleString(locale) }),
        );
        row.append(main);
        row.addEventListener('click', () => void this.#openEntry(entry.id));
        return row;
      }),
    );
  }
}
