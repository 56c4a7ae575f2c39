// Logos of individual symbols on the outside symbol-logo host, keyed by
// symbol, ":" and kind. The exchanges' own logos are the fallback of every
// entry (and of every symbol without one). A small table of the full map's
// shape: paths on the symbol-logo host, or complete "https://" addresses.

export interface SymbolLogoMap {
  source: string;
  providers: Readonly<Record<string, string>>;
  logos: Readonly<Record<string, string>>;
}

export const symbolLogoMap: SymbolLogoMap = Object.freeze({
  source: 'synthetic',
  providers: { SH: 'source/SSE', SZ: 'source/SZSE', BJ: 'local/BJSE' },
  logos: {
    'SH:000001:index': 'indices/sse-composite',
    'SH:600000:stock': 'shanghai-pudong-development-bank',
    'SH:600519:stock': 'kweichow-moutai',
    'SZ:300750:stock': 'contemporary-amperex-technology',
    'SZ:399001:index': 'indices/szse-component',
  },
});
