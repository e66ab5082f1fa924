import type { JsonObject, ReportData } from './clientState';
import { formatMoney } from './money';
import { listOf, objectOf, textOr } from './viewSupport';

function Row({ label, amount }: { label: string; amount: unknown }) {
  return (
    <div class="kv">
      <span>{label}</span>
      <strong>{formatMoney(amount)}</strong>
    </div>
  );
}

function TrialBalanceRow({ row }: { row: JsonObject }) {
  return (
    <div class="report-row">
      <code>{textOr(row.code, '')}</code>
      <span>{textOr(row.name, '')}</span>
      <strong>{formatMoney(row.balance_minor)}</strong>
    </div>
  );
}

/** The server's three reports as they came: no totals, sorting or checks of our own. */
export function ReportsView({ reportData }: { reportData: ReportData | null }) {
  const pnl = objectOf(reportData?.pnl);
  const bs = objectOf(reportData?.bs);
  const rows = listOf(objectOf(reportData?.tb).rows);
  return (
    <section class="grid">
      <div class="card">
        <h3>{'Profit & Loss'}</h3>
        <Row label="Income" amount={pnl.income_total_minor} />
        <Row label="Expenses" amount={pnl.expense_total_minor} />
        <Row label="Profit" amount={pnl.profit_minor} />
      </div>
      <div class="card">
        <h3>Balance Sheet</h3>
        <Row label="Assets" amount={bs.asset_total_minor} />
        <Row label="Liabilities" amount={bs.liability_total_minor} />
        <Row label="Equity" amount={bs.equity_total_minor} />
        <Row label="Current profit" amount={bs.current_profit_minor} />
      </div>
      <div class="card wide">
        <h3>Trial Balance</h3>
        <div class="report-table">
          {rows.map((row, index) => (
            <TrialBalanceRow key={textOr(row.code, `row-${index}`)} row={row} />
          ))}
        </div>
      </div>
    </section>
  );
}
