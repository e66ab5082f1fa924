// Amounts travel as integers of minor units and become text only here.
// The locale is fixed: figures read the same whatever the browser's language.

const formatters = new Map<string, Intl.NumberFormat>();

function formatterFor(currency: string): Intl.NumberFormat {
  let formatter = formatters.get(currency);
  if (!formatter) {
    // Throws a RangeError for a currency that is not a three-letter code.
    formatter = new Intl.NumberFormat('en-GB', { style: 'currency', currency });
    formatters.set(currency, formatter);
  }
  return formatter;
}

/** Minor units to display text; absent or non-numeric amounts count as zero. */
export function formatMoney(amountMinor: unknown, currency: string = 'GBP'): string {
  const minor = typeof amountMinor === 'number' && Number.isFinite(amountMinor) ? amountMinor : 0;
  // Always hundredths, whatever the currency's own minor unit.
  return formatterFor(currency).format(minor / 100);
}
