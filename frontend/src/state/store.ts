// The one state container every feature uses: a value, replaced whole by
// `set`/`update`, with subscribers and selectors. Subscribers run
// synchronously after each change, in subscription order; a selector's
// listener runs only when its selected value changes (Object.is).
//
// Single event loop: no locking. A listener that throws is logged and does
// not stop the others.

export type Listener<T> = (value: T, previous: T) => void;
export type Unsubscribe = () => void;

export interface ReadableStore<T> {
  get(): T;
  subscribe(listener: Listener<T>): Unsubscribe;
  select<S>(selector: (value: T) => S, listener: Listener<S>): Unsubscribe;
}

export interface Store<T> extends ReadableStore<T> {
  set(value: T): void;
  update(change: (value: T) => T): void;
}

export function createStore<T>(initial: T): Store<T> {
  let current = initial;
  const listeners = new Set<Listener<T>>();

  const store: Store<T> = {
    get: () => current,
    set(value) {
      if (Object.is(value, current)) return;
      const previous = current;
      current = value;
      for (const listener of [...listeners]) {
        try {
          listener(current, previous);
        } catch (error) {
          console.error('store.listener_failed', { error: String(error) });
        }
      }
    },
    update(change) {
      store.set(change(current));
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    select(selector, listener) {
      let selected = selector(current);
      return store.subscribe((value) => {
        const next = selector(value);
        if (Object.is(next, selected)) return;
        const previous = selected;
        selected = next;
        listener(next, previous);
      });
    },
  };
  return store;
}
