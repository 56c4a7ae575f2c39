// Message tables: each feature declares its user-visible texts once, in
// Simplified Chinese, in its own `messages.ts`. Code refers to a text by its
// key; the English rendering translates these texts later, table by table.

export type MessageTable = Readonly<Record<string, string>>;

const tables = new Map<string, MessageTable>();

/** Declares the table of `feature` and returns it (frozen). Each feature declares once. */
export function defineMessages<T extends Record<string, string>>(feature: string, table: T): Readonly<T> {
  if (tables.has(feature)) throw new Error(`message table ${feature} is declared twice`);
  const frozen = Object.freeze({ ...table });
  tables.set(feature, frozen);
  return frozen;
}

const english = new Map<string, MessageTable>();

/**
 * Declares the English rendering of a feature's table, key by key (the
 * translator matches the Chinese texts; see translate.ts). Declared once,
 * after the table.
 */
export function defineEnglish<T extends MessageTable>(table: T, rendering: { readonly [K in keyof T]: string }): void {
  const feature = [...tables].find(([, each]) => each === table)?.[0];
  if (feature === undefined) throw new Error('English declared for an undeclared message table');
  if (english.has(feature)) throw new Error(`English of ${feature} is declared twice`);
  english.set(feature, Object.freeze({ ...rendering }));
}

/** The English tables, by feature name. */
export function englishTables(): ReadonlyMap<string, MessageTable> {
  return english;
}

/** Every declared table, by feature name. */
export function messageTables(): ReadonlyMap<string, MessageTable> {
  return tables;
}

/** Replaces every "{name}" in `text` by the parameter of that name. */
export function format(text: string, params: Record<string, string | number>): string {
  return text.replace(/\{([a-zA-Z0-9_]+)\}/g, (whole, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole,
  );
}
