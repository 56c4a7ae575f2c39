// The MCP section of the AI panel: starts, stops and restores the local
// broker, resets the pairing credential, copies the client configuration,
// and runs one McpServerSession per outside connection. Calls that need the
// user's approval wait under their connection on the approval card, its
// "确认应用" and "拒绝"; the panel's toggle carries data-pending="true" meanwhile.
//
// Runs on the page's event loop. The busy flag serialises start, stop and
// reset; the start generation drops events of a broker this page stopped or
// replaced. Events of the current start that arrive before its reply are
// held until the reply is in. Client text is rendered with textContent.

import type { McpConnectionEvent, McpRuntimeInfo } from '../bridge/commands';
import { McpServerSession, errorText, type ApprovalView, type McpAccess } from '../capabilities/mcp_server';
import { LARGE_MESSAGE_UNITS, messageIdOf, readMessageId, type ReadMessage } from '../workers/mcp_message/read';
import { McpMessageReader } from '../workers/mcp_message/reader';
import { approvalCard, type ApprovalInputLines } from './approval_card';
import type { CapabilityHost } from '../capabilities/runtime';
import type { McpClientApi } from './mcp_client';
import { mcpClientConfiguration } from './mcp_configuration';
import { assistantMessages as m } from './messages';

const MAX_CONNECTIONS = 64;

const ACCESS_LABELS: Record<McpAccess, string> = {
  pending: m.accessPending,
  authorized: m.accessAuthorized,
  revoked: m.accessRevoked,
  closed: m.accessClosed,
};

export interface McpSettingsOptions {
  /** Writes the configuration text to the clipboard (the web platform's by default). */
  clipboard?: (text: string) => Promise<void>;
  /** The lines an approval card shows for a tool's input, or null for the input itself. */
  approvalLines?: ApprovalInputLines;
  /** Reads large message texts (off the main thread by default). */
  messageReader?: Pick<McpMessageReader, 'read' | 'close'>;
}

interface Elements {
  status: HTMLElement;
  start: HTMLButtonElement;
  stop: HTMLButtonElement;
  reset: HTMLButtonElement;
  configuration: HTMLElement;
  format: HTMLSelectElement;
  copy: HTMLButtonElement;
  empty: HTMLElement;
  connections: HTMLElement;
}

function element<K extends keyof HTMLElementTagNameMap>(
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

function button(doc: Document, text: string, id?: string): HTMLButtonElement {
  const node = element(doc, 'button', id === undefined ? { text } : { id, text });
  node.type = 'button';
  return node;
}

function buildSection(root: HTMLElement): Elements {
  const doc = root.ownerDocument;
  const section = element(doc, 'details', { id: 'api-mcp-settings', className: 'api-management' });
  section.open = true;
  const status = element(doc, 'p', { id: 'ai-mcp-status', className: 'ai-mcp-status', text: m.mcpDisabled });
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  const start = button(doc, m.mcpStart, 'ai-mcp-start');
  start.className = 'primary';
  const stop = button(doc, m.mcpStop, 'ai-mcp-stop');
  const reset = button(doc, m.mcpReset, 'ai-mcp-reset');
  stop.hidden = true;
  reset.hidden = true;
  const actions = element(doc, 'div', { className: 'ai-actions' });
  actions.append(start, stop, reset);

  const configuration = element(doc, 'div', { id: 'ai-mcp-configuration', className: 'ai-mcp-configuration' });
  configuration.hidden = true;
  const label = element(doc, 'label', { text: m.mcpFormatLabel });
  label.htmlFor = 'ai-mcp-client-format';
  const format = element(doc, 'select', { id: 'ai-mcp-client-format' });
  for (const [value, text] of [
    ['codex', m.mcpFormatCodex],
    ['json', m.mcpFormatJson],
  ] as const) {
    const option = element(doc, 'option', { text });
    option.value = value;
    format.append(option);
  }
  const copy = button(doc, m.mcpCopy, 'ai-mcp-copy');
  configuration.append(label, format, copy);

  const empty = element(doc, 'p', { id: 'ai-mcp-empty', className: 'ai-mcp-empty', text: m.mcpEmpty });
  const connections = element(doc, 'div', { id: 'ai-mcp-connections', className: 'ai-mcp-connections' });
  section.append(
    element(doc, 'summary', { text: m.mcpSummary }),
    element(doc, 'p', { className: 'ai-mcp-notice', text: m.mcpNotice }),
    element(doc, 'p', { className: 'ai-mcp-notice', text: m.mcpApprovalNotice }),
    status,
    actions,
    configuration,
    empty,
    connections,
  );
  root.append(section);
  return { status, start, stop, reset, configuration, format, copy, empty, connections };
}

export class McpSettingsController {
  #toggle: HTMLElement;
  #host: CapabilityHost;
  #client: McpClientApi;
  #clipboard: (text: string) => Promise<void>;
  #approvalLines: ApprovalInputLines;
  #reader: Pick<McpMessageReader, 'read' | 'close'>;
  /** Per connection: the receive the next message waits for, while a large one is on its way. */
  #receiving = new Map<string, Promise<void>>();
  #ui: Elements;
  #running: McpRuntimeInfo | null = null;
  #busy = false;
  #generation = 0;
  #sessions = new Map<string, McpServerSession>();
  #status: string = m.mcpDisabled;
  #renderScheduled = false;
  #lastList = '';
  /** Resolves when the restore at construction has finished. */
  readonly restored: Promise<void>;

  constructor(root: HTMLElement, toggle: HTMLElement, host: CapabilityHost, client: McpClientApi, options: McpSettingsOptions = {}) {
    this.#toggle = toggle;
    this.#host = host;
    this.#client = client;
    this.#clipboard =
      options.clipboard ?? ((text) => root.ownerDocument.defaultView!.navigator.clipboard.writeText(text));
    this.#approvalLines = options.approvalLines ?? (() => null);
    this.#reader = options.messageReader ?? new McpMessageReader();
    this.#ui = buildSection(root);
    this.#ui.start.addEventListener('click', () => void this.start(true));
    this.#ui.stop.addEventListener('click', () => void this.stop());
    this.#ui.reset.addEventListener('click', () => void this.resetCredentials());
    this.#ui.copy.addEventListener('click', () => void this.#copy());
    this.#render();
    this.restored = this.#restore();
  }

  /** The broker this page runs, or null. */
  get running(): McpRuntimeInfo | null {
    return this.#running;
  }

  /** Starts the broker; with `remember` the native side records the preference. False on failure. */
  async start(remember = true): Promise<boolean> {
    if (this.#busy || this.#running !== null) return true;
    this.#busy = true;
    this.#setStatus(m.mcpStarting);
    const generation = ++this.#generation;
    const held: McpConnectionEvent[] = [];
    let holding = true;
    let started = false;
    try {
      const info = await this.#client.start((event) => {
        if (generation !== this.#generation) return;
        if (holding) held.push(event);
        else this.#onEvent(event);
      }, remember);
      try {
        mcpClientConfiguration(info, 'json');
      } catch (reason) {
        await this.#client.stop(info.serverId, false).catch(() => {});
        throw reason;
      }
      this.#running = info;
      this.#status = m.mcpStarted;
      started = true;
    } catch (reason) {
      console.warn('ai.mcp.start_failed', { reason: String(reason) });
      this.#status = m.mcpStartFailed;
    } finally {
      this.#busy = false;
      this.#render();
    }
    holding = false;
    if (started && generation === this.#generation) for (const event of held.splice(0)) this.#onEvent(event);
    return started;
  }

  async stop(): Promise<void> {
    const running = this.#running;
    if (this.#busy || running === null) return;
    this.#busy = true;
    this.#closeSessions();
    this.#setStatus(m.mcpStopping);
    try {
      await this.#client.stop(running.serverId, true);
      this.#running = null;
      this.#generation += 1;
      this.#status = m.mcpStopped;
    } catch {
      this.#status = m.mcpStopFailed;
    } finally {
      this.#busy = false;
      this.#render();
    }
  }

  async resetCredentials(): Promise<void> {
    if (this.#busy) return;
    this.#busy = true;
    this.#setStatus(m.mcpResetting);
    let restart = false;
    try {
      restart = await this.#client.enabled();
      this.#closeSessions();
      if (this.#running !== null) await this.#client.stop(this.#running.serverId, false);
      this.#running = null;
      this.#generation += 1;
      await this.#client.resetCredentials();
      this.#status = m.mcpResetDone;
    } catch {
      this.#status = m.mcpResetFailed;
      restart = false;
    } finally {
      this.#busy = false;
      this.#render();
    }
    if (restart) await this.start(false);
  }

  /** The chart changed: every session's chart calls end and resynchronise at their next call. */
  invalidate(): void {
    for (const session of this.#sessions.values()) session.invalidate();
  }

  /** Closes every session (the page unloads; the native side stops the broker). */
  close(): void {
    this.#closeSessions();
    this.#reader.close();
  }

  async #restore(): Promise<void> {
    try {
      if (await this.#client.enabled()) {
        if (!(await this.start(false))) this.#setStatus(m.mcpRestoreFailed);
      }
    } catch {
      this.#setStatus(m.mcpRestoreFailed);
    }
  }

  async #copy(): Promise<void> {
    const running = this.#running;
    if (running === null || this.#busy) return;
    const format = this.#ui.format.value === 'codex' ? 'codex' : 'json';
    try {
      await this.#clipboard(mcpClientConfiguration(running, format));
      this.#setStatus(m.mcpCopied);
    } catch {
      this.#setStatus(m.mcpCopyFailed);
    }
  }

  #onEvent(event: McpConnectionEvent): void {
    const running = this.#running;
    if (running === null || event.serverId !== running.serverId) return;
    const id = event.connectionId;
    switch (event.kind) {
      case 'opened': {
        if (this.#sessions.size >= MAX_CONNECTIONS || this.#sessions.has(id) || this.#busy) {
          this.#disconnect(id);
          return;
        }
        const session: McpServerSession = new McpServerSession(this.#host, () => this.#scheduleRender(), {
          toolsChanged: async () => {
            if (this.#sessions.get(id) !== session) return;
            try {
              await this.#client.toolsChanged(running.serverId, id);
            } catch {
              this.#drop(id, session);
            }
          },
        });
        this.#sessions.set(id, session);
        this.#scheduleRender();
        return;
      }
      case 'closed': {
        const session = this.#sessions.get(id);
        if (session === undefined) return;
        session.close();
        this.#sessions.delete(id);
        this.#scheduleRender();
        return;
      }
      case 'message':
        void this.#onMessage(event);
        return;
    }
  }

  async #onMessage(event: McpConnectionEvent): Promise<void> {
    const session = this.#sessions.get(event.connectionId);
    let reply: string | null = null;
    if (session !== undefined && typeof event.message === 'string') {
      const text = event.message;
      // A large text is read by the message worker while earlier messages are still being received.
      const reading = text.length > LARGE_MESSAGE_UNITS ? this.#reader.read(text) : null;
      const received = await this.#turnToReceive(event.connectionId, reading);
      let read: ReadMessage | null = null;
      try {
        read = reading === null ? null : await reading;
        this.#authorizeWhenReady(session);
        // receive makes its state change before it first awaits: authorise at once.
        const pending = read === null ? session.receive(text) : session.receiveRead(read);
        received();
        this.#authorizeWhenReady(session);
        reply = await pending;
        this.#authorizeWhenReady(session);
      } catch (reason) {
        received();
        console.warn('ai.mcp.receive_failed', { reason: String(reason) });
        const id = read === null ? messageIdOf(text) : readMessageId(read);
        reply = id === null ? null : errorText(id, -32603, 'Internal error');
        session.revoke();
      }
    }
    try {
      await this.#client.finish(event, reply);
    } catch {
      if (session !== undefined) this.#drop(event.connectionId, session);
      else this.#disconnect(event.connectionId);
      return;
    }
    if (session === undefined) this.#disconnect(event.connectionId);
  }

  /**
   * Waits until every earlier message of the connection has been received
   * and, for a large one, until it has been read; answers the function that
   * lets the next one in. Without a large message waiting, messages are
   * received at once, as they come.
   */
  async #turnToReceive(connectionId: string, reading: Promise<ReadMessage> | null): Promise<() => void> {
    const earlier = this.#receiving.get(connectionId);
    if (earlier === undefined && reading === null) return () => {};
    let done = () => {};
    const mine = new Promise<void>((resolve) => (done = resolve));
    this.#receiving.set(connectionId, mine);
    await earlier;
    await reading;
    return () => {
      if (this.#receiving.get(connectionId) === mine) this.#receiving.delete(connectionId);
      done();
    };
  }

  #authorizeWhenReady(session: McpServerSession): void {
    if (!session.ready || session.access !== 'pending') return;
    try {
      session.authorize();
    } catch (reason) {
      console.warn('ai.mcp.authorize_failed', { reason: String(reason) });
    }
  }

  #drop(id: string, session: McpServerSession): void {
    session.close();
    if (this.#sessions.get(id) === session) this.#sessions.delete(id);
    this.#disconnect(id);
    this.#scheduleRender();
  }

  #disconnect(id: string): void {
    const running = this.#running;
    if (running !== null) this.#client.disconnect(running.serverId, id).catch(() => {});
  }

  #closeSessions(): void {
    for (const session of this.#sessions.values()) session.close();
    this.#sessions.clear();
  }

  #setStatus(text: string): void {
    this.#status = text;
    this.#render();
  }

  #scheduleRender(): void {
    if (this.#renderScheduled) return;
    this.#renderScheduled = true;
    queueMicrotask(() => {
      this.#renderScheduled = false;
      this.#render();
    });
  }

  #render(): void {
    const ui = this.#ui;
    const running = this.#running !== null;
    ui.start.hidden = running;
    ui.stop.hidden = !running;
    ui.reset.hidden = !running;
    ui.configuration.hidden = !running;
    for (const control of [ui.start, ui.stop, ui.reset, ui.copy]) control.disabled = this.#busy;
    ui.status.textContent = this.#status;
    const views = [...this.#sessions].map(([id, session]) => [id, { ...session.view(), active: 0 }] as const);
    const waiting = views.some(([, view]) => view.approvals.length > 0);
    this.#toggle.dataset.pending = waiting ? 'true' : 'false';
    ui.empty.hidden = views.length > 0;
    const listText = JSON.stringify(views);
    if (listText === this.#lastList) return;
    this.#lastList = listText;
    ui.connections.replaceChildren(...views.map(([id, view]) => this.#connection(id, view)));
  }

  #connection(id: string, view: ReturnType<McpServerSession['view']>): HTMLElement {
    const doc = this.#ui.connections.ownerDocument;
    const section = element(doc, 'section', { className: 'ai-connection' });
    section.dataset.connectionId = id;
    const actions = element(doc, 'div', { className: 'ai-actions' });
    const disconnect = button(doc, m.mcpDisconnect);
    disconnect.addEventListener('click', () => {
      const running = this.#running;
      const session = this.#sessions.get(id);
      session?.close();
      this.#scheduleRender();
      if (running === null) return;
      this.#client.disconnect(running.serverId, id).catch(() => this.#setStatus(m.mcpDisconnectFailed));
    });
    actions.append(disconnect);
    section.append(
      element(doc, 'strong', { className: 'ai-external-text', text: view.name }),
      element(doc, 'p', { className: 'ai-access', text: ACCESS_LABELS[view.access] }),
      ...view.approvals.map((approval) => this.#approval(id, approval)),
      actions,
    );
    return section;
  }

  #approval(connectionId: string, approval: ApprovalView): HTMLElement {
    const decide = (yes: boolean) => this.#sessions.get(connectionId)?.approve(approval.id, yes);
    return approvalCard(this.#ui.connections.ownerDocument, approval, decide, { inputLines: this.#approvalLines, toolHeading: true });
  }
}
