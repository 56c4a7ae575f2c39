// AI drawing tools from outside, in Chromium: the MCP SDK's own client
// starts the shipped program's --mcp-stdio bridge with the configuration the
// page copies, and draws on the chart of the page served by the browser
// test host (the real dispatcher and workspace store). A batch of its own
// lands without a question; a change to the user's drawing waits for
// "确认应用" on the approval card, which shows the batch as text.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startMcpChain, within, type McpChain } from './mcp_chain';

interface Listed {
  id: string;
  version: number;
  value: { type: string; points: Array<{ time: number; price: number }>; style: Record<string, unknown> };
  ownership: string;
}

type Reply = { status: string; code?: string; data?: unknown };

const MARKUP = '<b>bold</b><img src=x onerror="document.title=1">';

let chain: McpChain;

beforeAll(async () => {
  chain = await startMcpChain();
  await chain.page.waitForSelector('#status.ready');
}, 240_000);

afterAll(async () => {
  await chain?.close();
});

/** The user places a horizontal line with the mouse. */
async function userLine(): Promise<void> {
  const { page } = chain;
  const box = (await page.locator('#chart table tr:first-child td:nth-child(2)').boundingBox())!;
  await page.evaluate(() => document.querySelector<HTMLButtonElement>('[data-drawing-tool="HorizontalLine"]')!.click());
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 3);
}

describe('AI drawings through the SDK client', () => {
  it('proposes, applies and lists its own drawings; changes a user drawing only after 确认应用', async () => {
    await userLine();
    const { client, page } = chain;
    const names = (await within(client.listTools(), 'tools/list')).tools.map((tool) => tool.name);
    expect(names.filter((name) => name.startsWith('cv_drawings_'))).toEqual(
      ['types', 'list', 'propose', 'apply', 'apply_existing', 'revert', 'remove_owned', 'history', 'revert_saved'].map((name) => `cv_drawings_${name}`),
    );
    const call = async (name: string, input: unknown): Promise<Reply> => chain.call(name, input, { chart: true });
    const data = async <T>(name: string, input: unknown): Promise<T> => {
      const reply = await call(name, input);
      expect(reply, name).toMatchObject({ status: 'ok' });
      return reply.data as T;
    };
    const list = () => data<Listed[]>('cv_drawings_list', {});

    const [user] = await list();
    expect(user).toMatchObject({ value: { type: 'HorizontalLine' }, ownership: 'user-or-other' });
    const price = user!.value.points[0]!.price;
    const time = user!.value.points[0]!.time;

    // Its own batch: proposed, applied without a question, listed as the session's.
    const own = await data<{ changeSetId: string; requiresExistingPermission: boolean }>('cv_drawings_propose', {
      operations: [{ op: 'create', drawing: { type: 'Text', points: [{ time, price }], style: { text: MARKUP } } }],
    });
    expect(own.requiresExistingPermission).toBe(false);
    expect(await data('cv_drawings_apply', { changeSetId: own.changeSetId })).toEqual({ changeSetId: own.changeSetId, state: 'applied' });
    const afterOwn = await list();
    expect(afterOwn.map((entry) => [entry.value.type, entry.ownership])).toEqual([
      ['HorizontalLine', 'user-or-other'],
      ['Text', 'session'],
    ]);
    const text = afterOwn[1]!;

    // The user's line: recoloured after 确认应用.
    const recolour = await data<{ changeSetId: string; requiresExistingPermission: boolean }>('cv_drawings_propose', {
      operations: [{ op: 'update', id: user!.id, version: user!.version, drawing: { ...user!.value, style: { color: 'red' } } }],
    });
    expect(recolour.requiresExistingPermission).toBe(true);
    expect(await call('cv_drawings_apply', { changeSetId: recolour.changeSetId })).toMatchObject({ status: 'error', code: 'permission_denied' });
    const approved = call('cv_drawings_apply_existing', { changeSetId: recolour.changeSetId });
    const card = page.locator('.ai-approval');
    await card.waitFor({ timeout: 60_000 });
    expect(await card.locator('.ai-approval-overview').textContent()).toMatch(/^修改 水平线\n/);
    await card.locator('[data-api-action="approve"]').click();
    expect(await approved).toMatchObject({ status: 'ok', data: { state: 'applied' } });
    const recoloured = await list();
    expect(recoloured[0]!.value.style.color).toBe('#ff0000');

    // Deleting it too, with the markup text on the card: denied, nothing changes.
    const removal = await data<{ changeSetId: string }>('cv_drawings_propose', {
      operations: [
        { op: 'delete', id: user!.id, version: recoloured[0]!.version },
        { op: 'update', id: text.id, version: text.version, drawing: { ...text.value, style: { text: `${MARKUP}!` } } },
      ],
    });
    const denied = call('cv_drawings_apply_existing', { changeSetId: removal.changeSetId });
    await card.waitFor({ timeout: 60_000 });
    const shown = (await card.locator('.ai-approval-overview').textContent())!;
    expect(shown.split('\n').slice(0, 3)).toEqual([
      '删除 水平线',
      `${recoloured[0]!.value.points[0]!.price} @ ${new Date(time * 1000).toISOString().replace('.000Z', 'Z')} · #ff0000`,
      '修改 文字',
    ]);
    expect(shown).toContain(JSON.stringify(`${MARKUP}!`));
    expect(await page.locator('.ai-approval b, .ai-approval img').count()).toBe(0);
    expect(await card.locator('.ai-approval-overview').getAttribute('class')).toContain('ai-external-text');
    expect(await card.locator('details pre').getAttribute('class')).toContain('ai-external-text');
    await card.locator('[data-api-action="deny"]').click();
    expect(await denied).toMatchObject({ status: 'error', code: 'cancelled' });
    expect(await list()).toEqual(recoloured);
    expect(await page.title()).not.toBe('1');
  });
});
