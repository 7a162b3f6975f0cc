// Administration page: for now it only shows whether the server answers.
"use strict";

async function showStatus() {
  const out = document.getElementById("status");
  try {
    const res = await fetch("/api/v1/health", { cache: "no-store" });
    if (!res.ok) {
      out.textContent = "Le serveur répond (" + res.status + ").";
      return;
    }
    const h = await res.json();
    out.textContent = "Serveur " + (h.name || "Sumbra Server") + " — version " + h.version + ".";
  } catch (e) {
    out.textContent = "Le serveur ne répond pas.";
  }
}

document.addEventListener("DOMContentLoaded", showStatus);
