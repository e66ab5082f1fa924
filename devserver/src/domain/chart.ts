import type { AccountKind } from './ledger.js';
import type { CategoryDirection } from './books.js';

export const accounts: { code: string; name: string; kind: AccountKind }[] = [
  { code: '1200', name: 'Starling business account', kind: 'asset' },
  { code: '2100', name: 'Accruals', kind: 'liability' },
  { code: '2200', name: 'Corporation tax', kind: 'liability' },
  { code: '2300', name: "Director's loan account", kind: 'liability' },
  { code: '9999', name: 'Suspense (awaiting review)', kind: 'liability' },
  { code: '3000', name: 'Share capital', kind: 'equity' },
  { code: '4000', name: 'Sales: software development', kind: 'income' },
  { code: '4900', name: 'Interest received', kind: 'income' },
  { code: '5000', name: 'Subcontractors', kind: 'expense' },
  { code: '7400', name: 'Travel and subsistence', kind: 'expense' },
  { code: '7500', name: 'Software and hosting', kind: 'expense' },
  { code: '7600', name: 'Accountancy and legal fees', kind: 'expense' },
  { code: '7700', name: 'Office and equipment', kind: 'expense' },
  { code: '7900', name: 'Bank charges', kind: 'expense' },
  { code: '8000', name: 'Insurance', kind: 'expense' },
];

export interface CategorySeed {
  label: string;
  direction: CategoryDirection;
  account_code: string;
  vat_taxable: boolean;
  needs_document: boolean;
}

export const categories: CategorySeed[] = [
  { label: 'Client sales', direction: 'incoming', account_code: '4000', vat_taxable: true, needs_document: false },
  { label: 'Interest received', direction: 'incoming', account_code: '4900', vat_taxable: false, needs_document: false },
  { label: 'Share capital', direction: 'incoming', account_code: '3000', vat_taxable: false, needs_document: false },
  { label: 'Subcontractors', direction: 'outgoing', account_code: '5000', vat_taxable: false, needs_document: true },
  { label: 'Software & hosting', direction: 'outgoing', account_code: '7500', vat_taxable: false, needs_document: true },
  { label: 'Travel & subsistence', direction: 'outgoing', account_code: '7400', vat_taxable: false, needs_document: true },
  { label: 'Accountancy & legal', direction: 'outgoing', account_code: '7600', vat_taxable: false, needs_document: true },
  { label: 'Office & equipment', direction: 'outgoing', account_code: '7700', vat_taxable: false, needs_document: true },
  { label: 'Insurance', direction: 'outgoing', account_code: '8000', vat_taxable: false, needs_document: true },
  { label: 'Bank charges', direction: 'outgoing', account_code: '7900', vat_taxable: false, needs_document: false },
  { label: 'Corporation tax', direction: 'outgoing', account_code: '2200', vat_taxable: false, needs_document: false },
  { label: "Director's loan", direction: 'both', account_code: '2300', vat_taxable: false, needs_document: false },
];
