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

  const SSE = `${logoHosts.symbolLogoHost}/source/SSE.svg`;
  const OKX = `${logoHosts.symbolLogoHost}/source/OKX.svg`;
  it.each([
    ['an A-share with its own logo', row('SH:600000'), [symbolLogoSources(row('SH:600000')).primary, SSE, SSE]],
    ['an A-share without an entry', row('SH:600036'), [SSE, SSE, SSE]],
    ['an index with its own logo', row('SH:000001'), [`${logoHosts.symbolLogoHost}/indices/sse-composite--big.svg`, SSE, SSE]],
    ['an OKX swap', { symbol: 'OKX_SWAP:BTC-USDT-SWAP', kind: 'crypto', exchange: 'OKX_SWAP' }, [OKX, OKX, OKX]],
  ])('with no logo host reachable, %s tries its logo, then its exchange logo, then shows the placeholder', (_, instrument, sources) => {
    const container = document.createElement('span');
    attachSymbolLogo(container, instrument as Parameters<typeof attachSymbolLogo>[1], null);
    const image = container.querySelector('img')!;
    const seen = [image.getAttribute('src')];
    for (let failure = 0; failure < 2; failure += 1) {
      image.dispatchEvent(new Event('error'));
      seen.push(image.getAttribute('src'));
    }
    expect(seen).toEqual(sources);
    expect(container.classList.contains('has-image')).toBe(false);
    expect(container.querySelector('.symbol-logo-placeholder')).not.toBeNull();
  });

  it('the exchange badge shows its label as text and marks a missing logo', () => {
    const badge = exchangeBadge(document, 'BINANCE_USDM', null);
    expect(badge.textContent).toBe('BINANCE');
    badge.querySelector('img')!.dispatchEvent(new Event('error'));
    expect(badge.classList.contains('missing')).toBe(true);
  });
});
