// Exchange logos that ship inside the program.

const packagedExchangeLogoKeys: Readonly<Record<string, string>> = Object.freeze({ BJ: 'bjseLogo' });

/** Path of the packaged logo of an exchange, or null when it has none. */
export function packagedExchangeLogo(exchange: string): string | null {
  if (!Object.hasOwn(packagedExchangeLogoKeys, exchange)) return null;
  return __CORVANE_IMAGE_URLS__[packagedExchangeLogoKeys[exchange] as string] ?? null;
}
