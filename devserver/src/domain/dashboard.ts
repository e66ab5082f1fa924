import type { Db } from './db.js';
import { reviewCounts, type ReviewCounts } from './books.js';
import { feedState } from './bankFeed.js';
import { accountBalance, BANK_ACCOUNT, profitAndLoss, type ProfitAndLoss } from './ledger.js';
import { vatWatch, type VatWatch } from './vat.js';
import { storageUse, type DataPaths, type StorageUse } from './storage.js';
import {
  companyFacts,
  complianceDeadlines,
  currentGovernance,
  governanceChanges,
  type CompanyFacts,
  type ComplianceDeadline,
  type Governance,
  type GovernanceChange,
} from './company.js';

export interface Dashboard {
  bank: { name: string; current_balance_minor: number; currency: string; last_synced_at: string | null };
  review: ReviewCounts;
  pnl: ProfitAndLoss;
  vat: VatWatch;
  storage: StorageUse;
  company: CompanyFacts | null;
  company_governance: Governance;
  scheduled_governance_changes: GovernanceChange[];
  compliance_deadlines: ComplianceDeadline[];
  generated_at: string;
}

export interface DashboardContext {
  db: Db;
  paths: DataPaths;
  now: Date;
  vatThresholdMinor: number;
}

export function dashboard({ db, paths, now, vatThresholdMinor }: DashboardContext): Dashboard {
  const today = now.toISOString().slice(0, 10);
  return {
    bank: {
      name: 'Starling business account',
      current_balance_minor: accountBalance(db, BANK_ACCOUNT),
      currency: 'GBP',
      last_synced_at: feedState(db).last_synced_at,
    },
    review: reviewCounts(db),
    pnl: profitAndLoss(db),
    vat: vatWatch(db, now, vatThresholdMinor),
    storage: storageUse(paths),
    company: companyFacts(db),
    company_governance: currentGovernance(db, today),
    scheduled_governance_changes: governanceChanges(db),
    compliance_deadlines: complianceDeadlines(db),
    generated_at: now.toISOString(),
  };
}
