import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FAVORITES_KEY, ResolutionControls, loadFavoriteResolutions, toggleFavoriteResolution } from '../../../src/chart/resolutions';
import { writeShell } from '../../../src/shell/markup';

beforeEach(() => localStorage.clear());

describe('favourite resolutions', () => {
  it.each([
    ['["1D","1","1D","2H"]', ['1D', '1']],
    ['[]', []],
    ['{"a":1}', ['1', '5', '15', '30', '60', '1D']],
    ['not json', ['1', '5', '15', '30', '60', '1D']],
  ])('stored %s reads as %j', (stored, expected) => {
    localStorage.setItem(FAVORITES_KEY, stored);
    expect(loadFavoriteResolutions(localStorage)).toEqual(expected);
  });

  it('toggling "240" into the defaults keeps the list order', () => {
    expect(toggleFavoriteResolution(['1', '5', '15', '30', '60', '1D'], '240')).toEqual(['1', '5', '15', '30', '60', '240', '1D']);
  });

  it('a star click neither bubbles nor closes the menu; it saves and re-renders', () => {
    document.body.innerHTML = '<main id="app"></main>';
    writeShell(document.getElementById('app')!);
    const choose = vi.fn();
    const controls = new ResolutionControls(document, { storage: localStorage, current: () => '1W', choose, toast: vi.fn() });
    controls.build();
    const menu = document.getElementById('resolution-menu') as HTMLDetailsElement;
    expect(menu.classList.contains('active')).toBe(true);
    menu.open = true;
    const bubbled = vi.fn();
    menu.addEventListener('click', bubbled);
    (document.querySelector('[data-favorite-resolution="1W"]') as HTMLElement).click();
    expect(bubbled).not.toHaveBeenCalled();
    expect(choose).not.toHaveBeenCalled();
    expect(menu.open).toBe(true);
    expect(JSON.parse(localStorage.getItem(FAVORITES_KEY)!)).toContain('1W');
    expect(menu.classList.contains('active')).toBe(false);
    expect(document.querySelector('#resolution-favorites .active')!.textContent).toBe('周');
  });
});
