// The source hash the tools report and the stored records keep: the
// lower-case hexadecimal SHA-256 of a text's UTF-8 bytes.

/** Rejects with "sha256_unavailable" where there is no Web Crypto digest. */
export async function sha256Hex(text: string, crypto: Crypto | undefined = globalThis.crypto): Promise<string> {
  const subtle = crypto?.subtle;
  if (subtle?.digest === undefined) throw new Error('sha256_unavailable');
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('');
}
