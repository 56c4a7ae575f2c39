// The page's client of the MCP commands. The broker's connection events
// arrive on an ordered channel opened for each start.

import type { Bridge, Channel } from '../bridge/bridge';
import type { CommandClient, McpConnectionEvent, McpRuntimeInfo } from '../bridge/commands';

export class McpClient {
  #commands: CommandClient;
  #bridge: Pick<Bridge, 'channel'>;
  #channel: Channel<McpConnectionEvent> | null = null;

  constructor(commands: CommandClient, bridge: Pick<Bridge, 'channel'>) {
    this.#commands = commands;
    this.#bridge = bridge;
  }

  enabled(): Promise<boolean> {
    return this.#commands.call('ai_mcp_enabled', {});
  }

  /** Starts the broker; its events go to `onEvent` in channel order. */
  start(onEvent: (event: McpConnectionEvent) => void, remember = true): Promise<McpRuntimeInfo> {
    this.#channel?.close();
    const channel = this.#bridge.channel<McpConnectionEvent>(onEvent);
    this.#channel = channel;
    return this.#commands.call('ai_mcp_start', { channel, remember }).catch((reason: unknown) => {
      channel.close();
      throw reason;
    });
  }

  async stop(serverId: string, disable = false): Promise<void> {
    await this.#commands.call('ai_mcp_stop', { serverId, disable });
    this.#channel?.close();
    this.#channel = null;
  }

  async resetCredentials(): Promise<void> {
    await this.#commands.call('ai_mcp_reset_credentials', {});
  }

  async finish(event: McpConnectionEvent, response: string | null): Promise<void> {
    const { serverId, connectionId, sequence } = event;
    await this.#commands.call('ai_mcp_finish', { serverId, connectionId, sequence, response });
  }

  async disconnect(serverId: string, connectionId: string): Promise<void> {
    await this.#commands.call('ai_mcp_disconnect', { serverId, connectionId });
  }

  async toolsChanged(serverId: string, connectionId: string): Promise<void> {
    await this.#commands.call('ai_mcp_tools_changed', { serverId, connectionId });
  }
}

/** What the MCP settings use of the client (tests give their own). */
export type McpClientApi = Pick<McpClient, 'enabled' | 'start' | 'stop' | 'resetCredentials' | 'finish' | 'disconnect' | 'toolsChanged'>;
