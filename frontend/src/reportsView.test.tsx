// @vitest-environment jsdom
import { render } from 'preact';
import { describe, expect, it } from 'vitest';
import { ReportsView } from './reportsView';
import type { ReportData } from './clientState';
import { useMountPoint } from './mainScreen.testkit';

const mountPoint = useMountPoint();

function draw(reportData: ReportData | null) {
  render(<ReportsView reportData={reportData} />, mountPoint());
}

const cardOf = (index: number) => mountPoint().querySelectorAll('section.grid > div.card')[index];
const kv = (index: number) =>
  [...cardOf(index).querySelectorAll('.kv')].map((row) => `${row.children[0].tagName}:${row.children[0].textContent}=${row.children[1].tagName}:${row.children[1].textContent}`);

describe('ReportsView', () => {
  it('shows the three reports in order with the server figures', () => {
    draw({
      pnl: { income_total_minor: 1500000, expense_total_minor: 420050, profit_minor: 1079950 },
      bs: { asset_total_minor: 2000000, liability_total_minor: 300000, equity_total_minor: 1700000, current_profit_minor: -150000 },
      tb: {
        rows: [
          { code: '1200', name: 'Bank', balance_minor: 2000000 },
          { code: '4000', name: 'Sales', balance_minor: -150000 },
        ],
      },
    });
    expect([...mountPoint().querySelectorAll('section.grid > div')].map((d) => [d.className, d.querySelector('h3')?.textContent])).toEqual([
      ['card', 'Profit & Loss'],
      ['card', 'Balance Sheet'],
      ['card wide', 'Trial Balance'],
    ]);
    expect(kv(0)).toEqual(['SPAN:Income=STRONG:£15,000.00', 'SPAN:Expenses=STRONG:£4,200.50', 'SPAN:Profit=STRONG:£10,799.50']);
    expect(kv(1)).toEqual([
      'SPAN:Assets=STRONG:£20,000.00',
      'SPAN:Liabilities=STRONG:£3,000.00',
      'SPAN:Equity=STRONG:£17,000.00',
      'SPAN:Current profit=STRONG:-£1,500.00',
    ]);
    const rows = [...cardOf(2).querySelectorAll('.report-table > .report-row')].map((row) =>
      [...row.children].map((cell) => `${cell.tagName}:${cell.textContent}`),
    );
    expect(rows).toEqual([
      ['CODE:1200', 'SPAN:Bank', 'STRONG:£20,000.00'],
      ['CODE:4000', 'SPAN:Sales', 'STRONG:-£1,500.00'],
    ]);
  });

  it.each([
    ['no rows member', {}],
    ['an empty list', { rows: [] }],
    ['rows of the wrong kind', { rows: 'none' }],
  ])('a trial balance with %s shows only its title', (_name, tb) => {
    draw({ pnl: {}, bs: {}, tb });
    expect(cardOf(2).querySelectorAll('.report-row')).toHaveLength(0);
    expect(cardOf(2).textContent).toBe('Trial Balance');
  });

  it('falls back to £0.00 for every absent amount', () => {
    draw({ pnl: { income_total_minor: 100 }, bs: {}, tb: {} });
    expect(kv(0)).toEqual(['SPAN:Income=STRONG:£1.00', 'SPAN:Expenses=STRONG:£0.00', 'SPAN:Profit=STRONG:£0.00']);
    expect(kv(1).every((row) => row.endsWith('STRONG:£0.00'))).toBe(true);
  });

  it('keeps trial balance rows in server order without adding totals', () => {
    const rows = ['9', '1', '5'].map((code) => ({ code, name: `Account ${code}`, balance_minor: Number(code) }));
    draw({ pnl: {}, bs: {}, tb: { rows } });
    expect([...cardOf(2).querySelectorAll('.report-row code')].map((c) => c.textContent)).toEqual(['9', '1', '5']);
    expect(cardOf(2).querySelectorAll('.report-row')).toHaveLength(3);
  });
});
