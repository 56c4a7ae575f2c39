import { describe, expect, it, vi } from 'vitest';
import { createStore } from '../../../src/state/store';

describe('store', () => {
  it('notifies subscribers with the new and previous value, skipping unchanged sets', () => {
    const store = createStore({ count: 0 });
    const seen: Array<[number, number]> = [];
    const stop = store.subscribe((value, previous) => seen.push([value.count, previous.count]));
    store.update((value) => ({ count: value.count + 1 }));
    store.set(store.get());
    store.set({ count: 5 });
    stop();
    store.set({ count: 6 });
    expect(seen).toEqual([
      [1, 0],
      [5, 1],
    ]);
  });

  it('runs a selector listener only when the selected value changes', () => {
    const store = createStore({ theme: 'dark', width: 320 });
    const themes: string[] = [];
    store.select((value) => value.theme, (theme) => themes.push(theme));
    store.update((value) => ({ ...value, width: 400 }));
    store.update((value) => ({ ...value, theme: 'light' }));
    store.update((value) => ({ ...value, width: 280 }));
    expect(themes).toEqual(['light']);
  });

  it('keeps notifying after a listener throws', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const store = createStore(0);
    const after = vi.fn();
    store.subscribe(() => {
      throw new Error('boom');
    });
    store.subscribe(after);
    store.set(1);
    expect(after).toHaveBeenCalledWith(1, 0);
    expect(error).toHaveBeenCalledWith('store.listener_failed', expect.anything());
    error.mockRestore();
  });
});
