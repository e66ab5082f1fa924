import type { ClientState, ClientStore, JsonObject } from './clientState';
import { financeApi } from './serverAccess';
import { formatMoney } from './money';
import { errorMessage, listOf, localDateTime, objectOf, textOr } from './viewSupport';

const BYTES_PER_MB = 1024 * 1024;

function countOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function megabytes(bytes: number): string {
  return `${(bytes / BYTES_PER_MB).toFixed(1)} MB`;
}

/** The progress value: capped at 100, and 0 when the percentage is unusable. */
export function vatProgress(percent: unknown): number {
  const value = countOf(percent);
  return Math.max(0, Math.min(100, value));
}

export function syncedLine(lastSyncedAt: unknown): string {
  if (lastSyncedAt === undefined || lastSyncedAt === null || lastSyncedAt === '') return 'Not synced yet';
  return `Synced ${localDateTime(lastSyncedAt)}`;
}

/**
 * Asks the server to pull the bank account, then reloads everything. Either
 * failure puts its message alone in the notice; a failed reload therefore
 * replaces the sync result.
 */
export async function runBankSync(store: ClientStore, refresh: () => Promise<void>): Promise<void> {
  if (store.get().busy) return;
  store.set({ busy: true });
  try {
    const result = objectOf(await financeApi.syncStarling());
    store.set({
      message: `Starling synced: ${String(result.created)} new, ${String(result.auto_classified)} auto-classified.`,
    });
    await refresh();
  } catch (error) {
    store.set({ message: errorMessage(error) });
  } finally {
    store.set({ busy: false });
  }
}

function Metric({ label, figure, sub }: { label: string; figure: string; sub: string }) {
  return (
    <article class="metric">
      <span>{label}</span>
      <strong>{figure}</strong>
      <small>{sub}</small>
    </article>
  );
}

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div class="kv">
      <span>{label}</span>
      <strong>{value}</strong>
    </div>
  );
}

function VatCard({ vat }: { vat: JsonObject }) {
  return (
    <div class="card">
      <div class="card-title-row">
        <h3>VAT watch</h3>
        <span class="pill">{textOr(vat.status, 'loading')}</span>
      </div>
      <div class="big-number">{formatMoney(vat.rolling_12m_taxable_turnover_minor)}</div>
      <p class="muted">
        {`Rolling taxable turnover against ${formatMoney(vat.threshold_minor)} configured threshold.`}
      </p>
      <progress max={100} value={vatProgress(vat.threshold_percent)} aria-label="Share of the VAT threshold reached" />
      <Row label="Remaining" value={formatMoney(vat.remaining_minor)} />
      <Row label="Next 30d expected" value={formatMoney(vat.next_30d_expected_taxable_turnover_minor)} />
    </div>
  );
}

function StorageCard({ storage }: { storage: JsonObject }) {
  const database = countOf(storage.database_bytes);
  const wal = countOf(storage.wal_bytes);
  const documents = countOf(storage.documents_bytes);
  const backups = countOf(storage.backups_bytes);
  // The write-ahead log counts towards the total but has no row of its own.
  const total = database + wal + documents + backups;
  return (
    <div class="card">
      <h3>Storage</h3>
      <div class="big-number">{megabytes(total)}</div>
      <Row label="Database" value={megabytes(database)} />
      <Row label="Documents" value={megabytes(documents)} />
      <Row label="Backups" value={megabytes(backups)} />
    </div>
  );
}

function CompanyCard({ data }: { data: JsonObject }) {
  const company = objectOf(data.company);
  const governance = objectOf(data.company_governance);
  const changes = listOf(data.scheduled_governance_changes).filter((change) => change.status === 'scheduled');
  return (
    <div class="card">
      <h3>Company</h3>
      <Row label="Legal name" value={textOr(company.legal_name, 'TAVRO GROUP LTD')} />
      <Row label="Company no." value={textOr(company.company_number, '15827064')} />
      <Row label="SIC" value={textOr(company.sic_code, '62012')} />
      <Row label="First accounts end" value={textOr(company.first_accounts_end, '2027-08-31')} />
      {listOf(governance.officers).map((officer, index) => (
        <Row
          key={`officer-${textOr(officer.id, String(index))}`}
          label={`Current ${textOr(officer.role, '')}`}
          value={textOr(officer.legal_name, '')}
        />
      ))}
      {listOf(governance.persons_with_significant_control).map((person, index) => (
        <Row key={`psc-${textOr(person.id, String(index))}`} label="Current PSC" value={textOr(person.legal_name, '')} />
      ))}
      {changes.map((change, index) => (
        <div class="scheduled-change" key={`change-${textOr(change.change_key, String(index))}`}>
          {`Scheduled governance transition: ${textOr(change.effective_on, '')}`}
        </div>
      ))}
    </div>
  );
}

function ComplianceCard({ deadlines }: { deadlines: JsonObject[] }) {
  return (
    <div class="card">
      <h3>Compliance</h3>
      {deadlines.map((deadline) => {
        const type = textOr(deadline.deadline_type, '');
        const due = textOr(deadline.due_date, '');
        return <Row key={`${type}|${due}`} label={type.replaceAll('_', ' ')} value={due} />;
      })}
    </div>
  );
}

interface DashboardProps {
  store: ClientStore;
  state: ClientState;
  refresh: () => Promise<void>;
}

/** Facts from the last dashboard answer, each with its own fallback, and the bank sync. */
export function DashboardView({ store, state, refresh }: DashboardProps) {
  const data = objectOf(state.dashboardData);
  const bank = objectOf(data.bank);
  const review = objectOf(data.review);
  const pnl = objectOf(data.pnl);
  return (
    <>
      <section class="metric-grid">
        <Metric label="Starling" figure={formatMoney(bank.current_balance_minor)} sub={syncedLine(bank.last_synced_at)} />
        <Metric
          label="Needs review"
          figure={String(review.needs_review ?? 0)}
          sub={`${String(review.missing_documents ?? 0)} missing documents`}
        />
        <Metric label="Revenue" figure={formatMoney(pnl.income_total_minor)} sub="Recorded ledger income" />
        <Metric label="Profit" figure={formatMoney(pnl.profit_minor)} sub="Before tax adjustments" />
      </section>
      <section class="grid">
        <VatCard vat={objectOf(data.vat)} />
        <StorageCard storage={objectOf(data.storage)} />
      </section>
      <section class="grid">
        <CompanyCard data={data} />
        <ComplianceCard deadlines={listOf(data.compliance_deadlines)} />
      </section>
      <section class="card">
        <div class="card-title-row">
          <div>
            <h3>Bank sync</h3>
            <p class="muted">Pull Starling, deduplicate transactions, then apply remembered rules.</p>
          </div>
          <button type="button" class="compact" disabled={state.busy} onClick={() => void runBankSync(store, refresh)}>
            Sync Starling
          </button>
        </div>
      </section>
    </>
  );
}
