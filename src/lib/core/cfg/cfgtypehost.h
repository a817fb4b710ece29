// What a configuration type needs of the domain that holds it: the engine
// lock, leaving the domain's type list, writing an object line and the
// place of the load in progress. The domain (cfgdomain.cpp) provides these;
// a type reaches its domain only through them, so the type module lies
// below the domain's.
#pragma once

#include <cstdio>

class CfgDomain;
class CfgToken;
class CfgTypeBase;
class Mutex;
class dstr;

// The process-wide recursive engine mutex: held by Scan, Dump, Parse,
// Recall and the attribute readers and writers. Code that drives a type's
// Parse or Recall from several threads may take it around a whole series.
Mutex& CfgEngineLock();

// domain.RemoveType(type).
void CfgDomainRemoveType(CfgDomain& domain, CfgTypeBase* type);
// domain.PrintInstance(out, tokens).
bool CfgDomainPrintInstance(CfgDomain const& domain, FILE* out, CfgToken& tokens);
// File name and line of the load state as it stands (CfgDomain::CurrentLoad).
void CfgDomainLoadPlace(dstr* fileName, unsigned* line);
