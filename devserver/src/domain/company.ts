import type { Db } from './db.js';

export interface CompanyFacts {
  legal_name: string;
  company_number: string;
  sic_code: string;
  incorporated_on: string;
  first_accounts_end: string;
  registered_office: string;
}

export interface Governance {
  officers: { id: number; role: string; legal_name: string; appointed_on: string }[];
  persons_with_significant_control: { id: number; legal_name: string; nature_of_control: string; notified_on: string }[];
}

export interface GovernanceChange {
  change_key: string;
  status: string;
  effective_on: string;
  description: string;
}

export interface ComplianceDeadline {
  deadline_type: string;
  due_date: string;
}

export function companyFacts(db: Db): CompanyFacts | null {
  const row = db
    .prepare(
      'SELECT legal_name, company_number, sic_code, incorporated_on, first_accounts_end, registered_office FROM company WHERE id = 1',
    )
    .get() as CompanyFacts | undefined;
  return row ?? null;
}

// Only people in office today: a resigned officer or ceased controller is history.
export function currentGovernance(db: Db, today: string): Governance {
  const officers = db
    .prepare(
      `SELECT id, role, legal_name, appointed_on FROM officers
        WHERE appointed_on <= ? AND (resigned_on IS NULL OR resigned_on > ?)
        ORDER BY appointed_on, id`,
    )
    .all(today, today) as Governance['officers'];
  const persons = db
    .prepare(
      `SELECT id, legal_name, nature_of_control, notified_on FROM persons_with_significant_control
        WHERE notified_on <= ? AND (ceased_on IS NULL OR ceased_on > ?)
        ORDER BY notified_on, id`,
    )
    .all(today, today) as Governance['persons_with_significant_control'];
  return { officers, persons_with_significant_control: persons };
}

export function governanceChanges(db: Db): GovernanceChange[] {
  return db
    .prepare('SELECT change_key, status, effective_on, description FROM governance_changes ORDER BY effective_on, change_key')
    .all() as GovernanceChange[];
}

export function complianceDeadlines(db: Db): ComplianceDeadline[] {
  return db
    .prepare('SELECT deadline_type, due_date FROM compliance_deadlines ORDER BY due_date, deadline_type')
    .all() as ComplianceDeadline[];
}
