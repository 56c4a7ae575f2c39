import { describe, expect, it } from 'vitest';
import { messageTables } from '../../../src/i18n/messages';
import { startTranslator, translateText, translateTree } from '../../../src/i18n/translate';
import '../../../src/app/startup';

const en = (text: string) => translateText(text, 'en-US');

describe('translateText', () => {
  it.each([
    ['  设置 ', '  Settings '],
    ['自选', 'Watchlist'],
    ['上海', 'Shanghai'],
    ['檀香山', 'Honolulu'],
    ['收藏1 小时', 'Add 1 hour to favorites'],
    ['取消收藏日', 'Remove D from favorites'],
    ['(UTC+8) 上海', '(UTC+8) Shanghai'],
    ['(UTC-3:30) 圣保罗', '(UTC-3:30) Sao Paulo'],
    ['(UTC) 伦敦', '(UTC) London'],
    ['1 分钟', '1 minute'],
    ['15 分钟', '15 minutes'],
    ['4 小时', '4 hours'],
    ['已显示 80 / 共 7785 条', 'Showing 80 / 7785'],
    ['已加载 120 条 · 下滑继续加载', '120 loaded · scroll for more'],
    ['共 12 条', '12 results'],
    ['卖5', 'Ask 5'],
    ['买1', 'Bid 1'],
    ['自定义价位 3', 'Custom level 3'],
    ['价位 2', 'Level 2'],
    ['1 周', '1 week'],
    ['30分', '30m'],
    ['1年', '1Y'],
    ['开=10.5', 'O=10.5'],
    ['启动失败：host down', 'Startup failed: host down'],
    ['添加 BTCUSDT 到自选', 'Add BTCUSDT to watchlist'],
  ])('%j → %j', (text, english) => {
    expect(en(text)).toBe(english);
  });

  it('leaves zh-CN, blank texts and unknown Chinese as they are, and translates known fragments of a mixed text', () => {
    expect(translateText('设置', 'zh-CN')).toBe('设置');
    expect(en('   ')).toBe('   ');
    expect(en('浦发银行')).toBe('浦发银行');
    expect(en('科创板 浦发银行')).toBe('STAR Market 浦发银行');
  });

  it('is idempotent over every table text', () => {
    const texts = [...messageTables().values()].flatMap((table) => Object.values(table));
    expect(texts.length).toBeGreaterThan(150);
    for (const text of texts) {
      const once = en(text);
      expect(en(once), text).toBe(once);
    }
  });
});

describe('translateTree and the translator', () => {
  function page(): HTMLElement {
    document.body.innerHTML = `
      <div id="root" title="设置">
        <button aria-label="取消">取消</button>
        <div class="symbol-result-name">上海</div>
        <div class="watchlist-row"><strong>上海</strong><span>删除</span></div>
        <div class="ai-external-text"><p>设置</p></div>
        <p id="prediction-description">自选</p>
        <input placeholder="商品代码搜索" />
      </div>`;
    return document.getElementById('root')!;
  }

  it('translates attributes and text except in the excluded elements', () => {
    const root = page();
    translateTree(root, 'en-US');
    expect(root.title).toBe('Settings');
    expect(root.querySelector('button')!.textContent).toBe('Cancel');
    expect(root.querySelector('button')!.getAttribute('aria-label')).toBe('Cancel');
    expect(root.querySelector('input')!.placeholder).toBe('Symbol search');
    expect(root.querySelector('.symbol-result-name')!.textContent).toBe('上海');
    expect(root.querySelector('.watchlist-row strong')!.textContent).toBe('上海');
    expect(root.querySelector('.watchlist-row span')!.textContent).toBe('Delete');
    expect(root.querySelector('.ai-external-text p')!.textContent).toBe('设置');
    expect(root.querySelector('#prediction-description')!.textContent).toBe('自选');
  });

  it('follows later changes in en-US, never in excluded elements, and observes nothing in zh-CN', async () => {
    const root = page();
    expect(startTranslator(root, 'zh-CN')).toBeNull();
    expect(root.title).toBe('设置');

    const observer = startTranslator(root, 'en-US')!;
    const added = document.createElement('span');
    added.textContent = '取消';
    root.append(added);
    root.querySelector('button')!.setAttribute('title', '自选');
    root.querySelector('.symbol-result-name')!.textContent = '设置';
    root.querySelector('.watchlist-row span')!.firstChild!.textContent = '自选';
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(added.textContent).toBe('Cancel');
    expect(root.querySelector('button')!.title).toBe('Watchlist');
    expect(root.querySelector('.symbol-result-name')!.textContent).toBe('设置');
    expect(root.querySelector('.watchlist-row span')!.textContent).toBe('Watchlist');
    observer.disconnect();
  });
});
