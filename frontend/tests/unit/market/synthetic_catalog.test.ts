import { describe, expect, it } from 'vitest';
// @ts-expect-error the generator is a plain script of the build tools
import { generateCatalog, generateProviderRecords } from '../../../tools/synthetic-catalog.mjs';
import type { EmbeddedTable } from '../../../src/market/embedded_catalog';

describe('synthetic full-size catalog', () => {
  it('writes the embedded catalog’s shape and counts', () => {
    const catalog = generateCatalog() as EmbeddedTable;
    expect(catalog.rows).toHaveLength(7785);
    expect(catalog.header.counts).toEqual({ etf: 1659, index: 556, stock: 5570 });
    expect(catalog.rows.filter((row) => row.aliases !== undefined)).toHaveLength(5562);
    const count = (exchange: string, kind: string) => catalog.rows.filter((row) => row.exchange === exchange && row.kind === kind).length;
    expect([count('SH', 'stock'), count('SH', 'etf'), count('SH', 'index')]).toEqual([2320, 928, 200]);
    expect([count('SZ', 'stock'), count('SZ', 'etf'), count('SZ', 'index')]).toEqual([2904, 731, 354]);
    expect([count('BJ', 'stock'), count('BJ', 'index')]).toEqual([346, 2]);
    expect(catalog.rows.map((row) => row.exchange).join(',')).toMatch(/^(BJ,)+(SH,)+(SZ,?)+$/);
    expect(new Set(catalog.rows.map((row) => row.symbol)).size).toBe(7785);
    expect(generateProviderRecords(3)).toHaveLength(3);
  });
});
