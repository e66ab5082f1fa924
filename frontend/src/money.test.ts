import { describe, expect, it } from 'vitest';
import { formatMoney } from './money';

describe('formatMoney', () => {
  it.each([
    ['grouping and pence', 123456, undefined, '£1,234.56'],
    ['absent amount', undefined, undefined, '£0.00'],
    ['null amount', null, undefined, '£0.00'],
    ['not a number', Number.NaN, undefined, '£0.00'],
    ['numeric text is not a number', '123456', undefined, '£0.00'],
    ['negative', -2550, undefined, '-£25.50'],
    ['another currency', 1999, 'EUR', '€19.99'],
    ['five pence', 5, undefined, '£0.05'],
    ['always hundredths, even for yen', 1999, 'JPY', 'JP¥20'],
    ['explicit GBP', 100, 'GBP', '£1.00'],
  ])('%s', (_name, amount, currency, expected) => {
    expect(formatMoney(amount, currency)).toBe(expected);
  });

  it('writes a well-formed but unknown code with its letters', () => {
    expect(formatMoney(1250, 'XQZ')).toMatch(/^XQZ\s?12\.50$/);
  });

  it.each([['null', null], ['two letters', 'EU'], ['four letters', 'EURO']])(
    'fails for a malformed currency (%s)',
    (_name, currency) => {
      expect(() => formatMoney(100, currency as unknown as string)).toThrow(RangeError);
    },
  );
});
