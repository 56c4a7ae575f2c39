// The canonical symbol text "VENUE:CODE" that connectors, tasks and tools
// share: venue 1–32 and code 1–96 characters of A-Z, 0-9, ".", "_", "-".

const SYMBOL_PART = /^[A-Z0-9._-]+$/;

export function isMarketSymbol(text: unknown): text is string {
  if (typeof text !== 'string') return false;
  const parts = text.split(':');
  if (parts.length !== 2) return false;
  const [venue, code] = parts as [string, string];
  return (
    venue.length >= 1 &&
    venue.length <= 32 &&
    code.length >= 1 &&
    code.length <= 96 &&
    SYMBOL_PART.test(venue) &&
    SYMBOL_PART.test(code)
  );
}

/** The venue part of a canonical symbol. */
export function venueOf(symbol: string): string {
  return symbol.slice(0, symbol.indexOf(':'));
}
