import { describe, expect, it } from 'vitest';
import logoHosts from '../../../logo-hosts.json';
import { embeddedRows } from '../../../src/market/embedded_catalog';
import { curatedSpotRows } from '../../../src/market/instruments';
import { CRYPTO_GLYPH, attachSymbolLogo, exchangeBadge, symbolLogoSources } from '../../../src/market/logos';
import { securitiesCatalog } from '../../../src/market/securities_catalog';

const rows = embeddedRows(securitiesCatalog);
const row = (symbol: string) => rows.find((item) => item.symbol === symbol)!;

describe('logo sources', () => {
  it('an individual logo on the symbol host falls back to the exchange logo', () => {
    expect(symbolLogoSources(row('SH:600000'))).toEqual({
      primary: `${logoHosts.symbolLogoHost}/shanghai-pudong-development-bank--big.svg`,
      fallback: `${logoHosts.symbolLogoHost}/source/SSE.svg`,
      hasIndividual: true,
    });
  });

  it.each([
    ['SH:600036', `${logoHosts.symbolLogoHost}/source/SSE.svg`],
    ['SZ:000002', `${logoHosts.symbolLogoHost}/source/SZSE.svg`],
    ['BJ:920002', '/assets/bjse-logo-TEST.svg'],
  ])('%s without an entry shows its exchange logo', (symbol, logo) => {
    expect(symbolLogoSources(row(symbol))).toEqual({ primary: logo, fallback: logo, hasIndividual: false });
  });

  it('crypto and unknown exchanges use the built-in glyph', () => {
    expect(symbolLogoSources(curatedSpotRows[0]!).primary).toBe(CRYPTO_GLYPH);
    expect(symbolLogoSources({ symbol: 'POLYMARKET:X', kind: 'prediction', exchange: 'POLYMARKET' }).primary).toBe(CRYPTO_GLYPH);
  });

  it('a failed logo switches to the fallback once and the container loses has-image', () => {
    const container = document.createElement('span');
    attachSymbolLogo(container, row('SH:600000'), null);
    const image = container.querySelector('img')!;
    container.classList.add('has-image');
    image.dispatchEvent(new Event('error'));
    expect(container.classList.contains('has-image')).toBe(false);
    expect(image.getAttribute('src')).toBe(`${logoHosts.symbolLogoHost}/source/SSE.svg`);
    expect(container.querySelector('.symbol-logo-placeholder')).not.toBeNull();
  });

  it.each([
    ['SH:600000 (its own logo, then the exchange logo)', 'SH:600000', [`${logoHosts.symbolLogoHost}/source/SSE.svg`, CRYPTO_GLYPH]],
    ['SH:600036 (the exchange logo only)', 'SH:600036', [CRYPTO_GLYPH]],
    ['an OKX swap on the logo host', 'OKX:BTC-USDT-SWAP', [CRYPTO_GLYPH]],
  ])('when every logo host is unreachable, %s ends on the built-in glyph and stays there', (_, symbol, steps) => {
    const instrument = symbol.startsWith('OKX') ? { symbol, kind: 'crypto' as const, exchange: 'OKX_SWAP' } : row(symbol);
    const container = document.createElement('span');
    attachSymbolLogo(container, instrument as Parameters<typeof attachSymbolLogo>[1], null);
    const image = container.querySelector('img')!;
    const seen: (string | null)[] = [];
    for (let i = 0; i <= steps.length; i += 1) {
      image.dispatchEvent(new Event('error'));
      seen.push(image.getAttribute('src'));
    }
    expect(seen).toEqual([...steps, CRYPTO_GLYPH]);
  });

  it('the exchange badge shows its label as text and marks a missing logo', () => {
    const badge = exchangeBadge(document, 'BINANCE_USDM', null);
    expect(badge.textContent).toBe('BINANCE');
    badge.querySelector('img')!.dispatchEvent(new Event('error'));
    expect(badge.classList.contains('missing')).toBe(true);
  });
});
