// Symbol logos and exchange badges: where each logo comes from, its
// fallback, and lazy loading for the search results. Images only; every
// text goes in as textContent.

import logoHosts from '../../logo-hosts.json';
import type { InstrumentRow } from './instruments';
import { symbolLogoMap } from './symbol_logo_map';

const CRYPTO_GLYPH_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">' +
  '<circle cx="12" cy="12" r="12" fill="#f0b90b"/>' +
  '<path d="M12 5.5l5.6 3.25v6.5L12 18.5l-5.6-3.25v-6.5z" fill="none" stroke="#171717" stroke-width="1.6"/></svg>';

/** The built-in crypto glyph as a data address. */
export const CRYPTO_GLYPH = `data:image/svg+xml,${encodeURIComponent(CRYPTO_GLYPH_SVG)}`;

const packagedExchangeLogoKeys: Readonly<Record<string, string>> = Object.freeze({ BJ: 'bjseLogo' });

/** Path of the packaged logo of an exchange, or null when it has none. */
export function packagedExchangeLogo(exchange: string): string | null {
  if (!Object.hasOwn(packagedExchangeLogoKeys, exchange)) return null;
  return __CORVANE_IMAGE_URLS__[packagedExchangeLogoKeys[exchange] as string] ?? null;
}

export function exchangeLogo(exchange: string): string {
  switch (exchange) {
    case 'BINANCE':
    case 'BINANCE_USDM':
      return CRYPTO_GLYPH;
    case 'OKX':
    case 'OKX_SWAP':
      return `${logoHosts.symbolLogoHost}/source/OKX.svg`;
    case 'BJ':
      return packagedExchangeLogo('BJ') ?? CRYPTO_GLYPH;
    case 'SH':
    case 'SZ':
      return `${logoHosts.symbolLogoHost}/${symbolLogoMap.providers[exchange]}.svg`;
    default:
      return CRYPTO_GLYPH;
  }
}

export function exchangeBadgeLabel(exchange: string): string {
  if (exchange === 'BINANCE_USDM') return 'BINANCE';
  if (exchange === 'OKX_SWAP') return 'OKX';
  return exchange;
}

export interface LogoSources {
  primary: string;
  fallback: string;
  hasIndividual: boolean;
}

export function symbolLogoSources(instrument: Pick<InstrumentRow, 'symbol' | 'kind' | 'exchange'>): LogoSources {
  const fallback = exchangeLogo(instrument.exchange);
  const entry = Object.hasOwn(symbolLogoMap.logos, `${instrument.symbol}:${instrument.kind}`)
    ? symbolLogoMap.logos[`${instrument.symbol}:${instrument.kind}`]
    : undefined;
  if (entry === undefined) return { primary: fallback, fallback, hasIndividual: false };
  const primary = entry.startsWith('https://') ? entry : `${logoHosts.symbolLogoHost}/${entry}--big.svg`;
  return { primary, fallback, hasIndividual: true };
}

/** Loads observed images when they come within 96 pixels of the results list's view. */
export class LazyLogoObserver {
  #observer: IntersectionObserver | null = null;
  readonly #root: HTMLElement;

  constructor(root: HTMLElement) {
    this.#root = root;
  }

  observe(image: HTMLImageElement): void {
    const view = this.#root.ownerDocument.defaultView;
    if (view === null || typeof view.IntersectionObserver !== 'function') {
      loadDeferred(image);
      return;
    }
    this.#observer ??= new view.IntersectionObserver(
      (entries, observer) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          observer.unobserve(entry.target);
          loadDeferred(entry.target as HTMLImageElement);
        }
      },
      { root: this.#root, rootMargin: '96px 0px 96px 0px' },
    );
    this.#observer.observe(image);
  }

  disconnect(): void {
    this.#observer?.disconnect();
    this.#observer = null;
  }
}

function loadDeferred(image: HTMLImageElement): void {
  const source = image.dataset.logoSrc;
  if (source !== undefined && image.getAttribute('src') !== source) image.src = source;
}

/** Fills `container` with a placeholder glyph and the instrument's logo (eager, or lazy through `lazy`), falling back on error. */
export function attachSymbolLogo(container: HTMLElement, instrument: InstrumentRow, lazy: LazyLogoObserver | null): void {
  const doc = container.ownerDocument;
  const { primary, fallback } = symbolLogoSources(instrument);
  const placeholder = doc.createElement('span');
  placeholder.className = 'symbol-logo-placeholder';
  placeholder.setAttribute('aria-hidden', 'true');
  const image = doc.createElement('img');
  image.alt = '';
  image.loading = 'lazy';
  image.decoding = 'async';
  image.addEventListener('load', () => container.classList.add('has-image'));
  // The instrument's logo, then its exchange's; when both fail the image
  // stays hidden and the placeholder glyph shows.
  image.addEventListener('error', () => {
    container.classList.remove('has-image');
    if (image.getAttribute('src') !== fallback) {
      image.dataset.logoSrc = fallback;
      image.src = fallback;
    }
  });
  container.replaceChildren(placeholder, image);
  if (lazy === null) {
    image.src = primary;
  } else {
    image.dataset.logoSrc = primary;
    lazy.observe(image);
  }
}

/** The exchange badge of a search result: its logo (lazily) and its label. */
export function exchangeBadge(doc: Document, exchange: string, lazy: LazyLogoObserver | null): HTMLSpanElement {
  const badge = doc.createElement('span');
  badge.className = 'symbol-result-exchange';
  const image = doc.createElement('img');
  image.alt = '';
  image.loading = 'lazy';
  image.decoding = 'async';
  image.addEventListener('error', () => badge.classList.add('missing'));
  const source = exchangeLogo(exchange);
  if (lazy === null) image.src = source;
  else {
    image.dataset.logoSrc = source;
    lazy.observe(image);
  }
  const label = doc.createElement('span');
  label.textContent = exchangeBadgeLabel(exchange);
  badge.append(image, label);
  return badge;
}
