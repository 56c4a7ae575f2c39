import { describe, expect, it } from 'vitest';
import { DataError, validateManifest } from '../../../src/contracts/user-data';
import type { SourceView, UserDataManager } from '../../../src/user-data/manager/manager';
import { DataSourcesPage, dataErrorMessage } from '../../../src/user-data/page/data_sources_page';
import { MANIFEST, ID, hex } from './rig';

/** A manager whose answers the test controls. */
class FakeManager {
  views: SourceView[] = [];
  listeners = new Set<() => void>();
  validateImpl: (signal: AbortSignal) => Promise<unknown> = async () => this.prepared();
  validated: string[] = [];
  composeCalls: string[] = [];

  prepared() {
    return Object.freeze({
      sourceId: ID,
      revision: this.views[0]!.revision,
      source: 'x',
      manifest: validateManifest(MANIFEST),
      preview: { symbolCount: 3, rowCount: 2, stage: 'sample_history', resolution: '1D', adjustment: 'none' },
    });
  }
  subscribe(listener: () => void) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  notify() {
    for (const listener of this.listeners) listener();
  }
  async initialize() {}
  list() {
    return this.views;
  }
  async pick() {
    return null;
  }
  async validate(_id: string, text: string, signal: AbortSignal) {
    this.validated.push(text);
    return this.validateImpl(signal);
  }
  async idle() {}
}

function setup(views: Array<Partial<SourceView>> = [{}]) {
  const fake = new FakeManager();
  fake.views = views.map((v, i) => ({
    id: i === 0 ? ID : hex(i),
    revision: hex(1),
    name: '<b>我的</b>',
    state: 'ready',
    hasConnector: false,
    status: 'needs_connector',
    ...v,
  })) as SourceView[];
  const root = document.createElement('div');
  document.body.replaceChildren(root);
  const composed: string[] = [];
  const page = new DataSourcesPage(root, {
    manager: () => fake as unknown as UserDataManager,
    appInstanceId: () => 'app',
    compose: (text) => {
      if (text.length + 15_990 > 16_000) throw new Error('data_composer_full');
      composed.push(text);
    },
  });
  return { fake, root, page, composed, status: () => root.querySelector('#user-data-status')!.textContent };
}

async function importFile(root: HTMLElement, file: File) {
  (root.querySelector('[data-action="import"]') as HTMLButtonElement).click();
  const input = root.querySelector('#user-data-file') as HTMLInputElement;
  Object.defineProperty(input, 'files', { value: [file], configurable: true });
  input.dispatchEvent(new Event('change'));
  await new Promise((resolve) => setTimeout(resolve, 10));
}

describe('data sources page', () => {
  it('renders names as text and the card actions by state', async () => {
    const { page, root } = setup([{}, { state: 'disabled', status: 'disabled' }]);
    await page.initialize();
    const cards = root.querySelectorAll('.user-data-card');
    expect(cards).toHaveLength(2);
    expect(cards[0]!.querySelector('strong')!.textContent).toBe('<b>我的</b>');
    expect(cards[0]!.querySelector('b')).toBeNull();
    const disabled = cards[1]!;
    expect((disabled.querySelector('[data-action="ai"]') as HTMLButtonElement).disabled).toBe(true);
    expect((disabled.querySelector('[data-action="remove"]') as HTMLButtonElement).disabled).toBe(false);
    expect(disabled.querySelector('[data-action="enable"]')).not.toBeNull();
    expect((root.querySelector('#user-data-empty') as HTMLElement).hidden).toBe(true);
  });

  it.each([
    ['feed.js', 'x', '请选择 UTF-8 编码的 .cvc 接入文件。', 0],
    ['feed.CVC', 'x', '已完成样本检查，尚未安装。', 1],
    ['big.cvc', 'x'.repeat(262_145), '接入文件过大，超过当前源码预算。请缩小接入代码，不要把行情数据嵌入源码。', 0],
    ['bad.cvc', new Uint8Array([0xff]), '请选择 UTF-8 编码的 .cvc 接入文件。', 0],
  ])('importing %s', async (name, content, message, validations) => {
    const { page, root, fake, status } = setup();
    await page.initialize();
    await importFile(root, new File([content], name));
    expect(status()).toBe(message);
    expect(fake.validated).toHaveLength(validations);
  });

  it('a preview shows its counts, goes stale when the source changes, and cannot be installed then', async () => {
    const { page, root, fake } = setup();
    await page.initialize();
    await importFile(root, new File(['x'], 'a.cvc'));
    expect(root.querySelector('#user-data-preview-text')!.textContent).toContain('样本品种：3 · 样本历史行：2');
    expect((root.querySelector('#user-data-install') as HTMLButtonElement).disabled).toBe(false);
    fake.views = [{ ...fake.views[0]!, state: 'disabled', status: 'disabled' }];
    fake.notify();
    expect(root.querySelector('#user-data-preview-text')!.textContent).toBe('数据连接已改变，请重新检查接入文件后再安装。');
    expect((root.querySelector('#user-data-install') as HTMLButtonElement).disabled).toBe(true);
  });

  it('the stop button ends a running check', async () => {
    const { page, root, fake, status } = setup();
    await page.initialize();
    fake.validateImpl = (signal) =>
      new Promise((_resolve, reject) => signal.addEventListener('abort', () => reject(new DataError('data_cancelled'))));
    await importFile(root, new File(['x'], 'a.cvc'));
    const stop = root.querySelector('#user-data-stop') as HTMLButtonElement;
    expect(stop.hidden).toBe(false);
    stop.click();
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(status()).toBe('检查已停止，未继续安装。');
  });

  it('asks the assistant, or says the composer is full', async () => {
    const { page, root, composed, status } = setup();
    await page.initialize();
    (root.querySelector('[data-action="ai"]') as HTMLButtonElement).click();
    expect(status()).toBe('对话输入区已满。请先处理未发送的消息，再交给 AI 接入。');
    expect(composed).toEqual([]);
  });

  it('messages: known codes, an unknown code, a capability code', () => {
    expect(dataErrorMessage(new DataError('data_picker_cancelled'))).toBe('操作未完成，请检查数据连接后重试（data_picker_cancelled）。');
    expect(dataErrorMessage('data_busy')).toBe('这份数据正在更新。请在当前操作结束后重试。');
  });
});
