import type { Db } from './db.js';

// The UK registration threshold for taxable turnover, in pence.
export const DEFAULT_VAT_THRESHOLD_MINOR = 9_000_000;

export interface VatWatch {
  status: 'clear' | 'watch' | 'approaching' | 'exceeded';
  rolling_12m_taxable_turnover_minor: number;
  threshold_minor: number;
  threshold_percent: number;
  remaining_minor: number;
  next_30d_expected_taxable_turnover_minor: number;
  window_start: string;
  window_end: string;
}

function taxableIncomeBetween(db: Db, fromIso: string, toIso: string): number {
  const row = db
    .prepare(
      `SELECT COALESCE(SUM(t.amount_minor), 0) AS total
         FROM bank_transactions t JOIN categories c ON c.id = t.category_id
        WHERE c.vat_taxable = 1 AND t.direction = 'incoming'
          AND t.transaction_time > ? AND t.transaction_time <= ?`,
    )
    .get(fromIso, toIso) as { total: number };
  return row.total;
}

export function monthsBefore(date: Date, months: number): Date {
  const d = new Date(date.getTime());
  const day = d.getUTCDate();
  d.setUTCDate(1);
  d.setUTCMonth(d.getUTCMonth() - months);
  // Clamp to the month's last day so 31 March minus one month is 28/29 February.
  const lastDay = new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 0)).getUTCDate();
  d.setUTCDate(Math.min(day, lastDay));
  return d;
}

// Taxable turnover is income in categories marked VAT-taxable. The 30-day outlook is the
// average month of the last three, the test HMRC applies looking forward.
export function vatWatch(db: Db, now: Date, thresholdMinor: number): VatWatch {
  const windowStart = monthsBefore(now, 12);
  const rolling = taxableIncomeBetween(db, windowStart.toISOString(), now.toISOString());
  const lastQuarter = taxableIncomeBetween(db, monthsBefore(now, 3).toISOString(), now.toISOString());
  const next30 = Math.round(lastQuarter / 3);
  const percent = thresholdMinor > 0 ? Math.round((rolling / thresholdMinor) * 10000) / 100 : 0;
  let status: VatWatch['status'] = 'clear';
  if (rolling >= thresholdMinor || next30 >= thresholdMinor) status = 'exceeded';
  else if (percent >= 80) status = 'approaching';
  else if (percent >= 50) status = 'watch';
  return {
    status,
    rolling_12m_taxable_turnover_minor: rolling,
    threshold_minor: thresholdMinor,
    threshold_percent: percent,
    remaining_minor: Math.max(0, thresholdMinor - rolling),
    next_30d_expected_taxable_turnover_minor: next30,
    window_start: windowStart.toISOString(),
    window_end: now.toISOString(),
  };
}
