// The typed command map against the native command table, read from the
// test host that links the real dispatcher.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { Bridge } from '../../../src/bridge';
import { COMMAND_NAMES, commandClient } from '../../../src/bridge/commands';
import { FakeTransport, settle } from './fake_transport';

const host = process.env.CORVANE_BROWSER_HOST ?? resolve(__dirname, '../../../../build/bin/cz-browser-host');

describe('typed command map', () => {
  it.skipIf(!existsSync(host))('names exactly the commands of the native table', () => {
    const native = execFileSync(host, ['--list-commands'], { encoding: 'utf8' }).split('\n').filter(Boolean);
    expect(native).toHaveLength(49);
    expect([...COMMAND_NAMES].sort()).toEqual([...native].sort());
  });

  it('calls through the bridge with the arguments as given', async () => {
    const transport = new FakeTransport(4);
    const client = commandClient(new Bridge(transport));
    const swapped = client.call('workspace_state_compare_exchange', { key: 'corvane-zozi.a', expected: null, value: 'x' });
    expect(transport.last().message).toEqual({
      page: 4,
      kind: 'invoke',
      cmd: 'workspace_state_compare_exchange',
      args: { key: 'corvane-zozi.a', expected: null, value: 'x' },
    });
    transport.reply(0, true);
    await settle();
    await expect(swapped).resolves.toBe(true);
  });
});
