// The Accounts tab: the server's accounts, new accounts, passwords.

import {
  $,
  api,
  busy,
  confirmAction,
  errorText,
  formError,
  formatDate,
  h,
  initialsTile,
  setStatus,
  state,
  t,
  toast,
} from "./core.js";
import { sessionEnded } from "./session.js";

// ---------------------------------------------------------------- Accounts

const accounts = { list: null, error: null };
export let passwordTarget = null;

export async function loadAccounts() {
  try {
    accounts.list = await api("GET", "/users");
    accounts.error = null;
  } catch (err) {
    accounts.error = err;
  }
  renderAccounts();
}

export function renderAccounts() {
  const box = $("acc-list");
  const status = $("acc-status");
  box.replaceChildren();
  setStatus(status, "");
  if (accounts.error) setStatus(status, errorText(accounts.error), "error");
  if (!accounts.list) {
    if (!accounts.error) setStatus(status, t("loading"));
    return;
  }
  if (accounts.list.length === 0) box.append(h("p", { class: "empty", text: t("acc.none") }));
  for (const u of accounts.list) {
    const me = state.user && state.user.id === u.id;
    box.append(
      h(
        "article",
        { class: "card account", "data-user": u.id },
        initialsTile(u.name, "avatar"),
        h(
          "div",
          { class: "account-main" },
          h(
            "p",
            { class: "name" },
            h("span", { text: u.name }),
            me ? h("span", { class: "you", text: `(${t("acc.you")})` }) : null,
          ),
          h(
            "p",
            { class: "meta" },
            h("span", { class: `badge ${u.admin ? "admin" : "member"}`, text: u.admin ? t("acc.admin") : t("acc.member") }),
            u.created ? h("span", { text: t("acc.created", formatDate(u.created)) }) : null,
          ),
        ),
        h(
          "div",
          { class: "actions" },
          h("button", { type: "button", class: "ghost small", text: t("acc.changePassword"), onclick: () => openPassword(u) }),
          h("button", { type: "button", class: "ghost small danger-text", text: t("acc.delete"), onclick: () => deleteAccount(u) }),
        ),
      ),
    );
  }
}

function deleteAccount(u) {
  confirmAction(t("acc.deleteConfirm", u.name), t("acc.delete"), async () => {
    await api("DELETE", `/users/${u.id}`);
    if (state.user && state.user.id === u.id) {
      sessionEnded("login.deleted");
      return;
    }
    toast(t("acc.deleted", u.name));
    await loadAccounts();
  });
}

function openPassword(u) {
  passwordTarget = u;
  const form = $("password-form");
  form.reset();
  formError(form, "");
  $("password-title").textContent = t("acc.pwTitle", u.name);
  $("password-dialog").showModal();
  form.elements.password.focus();
}

export function setupAccounts() {
  $("acc-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const { name, password, role } = form.elements;
    formError(form, "");
    if (!name.value.trim() || !password.value) return formError(form, "", "err.required");
    const button = form.querySelector("button[type=submit]");
    busy(button, true);
    try {
      const u = await api("POST", "/users", { name: name.value, password: password.value, admin: role.value === "admin" });
      form.reset();
      toast(t("acc.createdOk", u.name));
      await loadAccounts();
    } catch (err) {
      formError(form, errorText(err));
    } finally {
      busy(button, false);
    }
  });

  $("password-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const { password, confirm } = form.elements;
    formError(form, "");
    if (!password.value) return formError(form, "", "err.required");
    if (password.value !== confirm.value) return formError(form, "", "err.mismatch");
    const button = form.querySelector("button[type=submit]");
    busy(button, true);
    const u = passwordTarget;
    try {
      await api("PUT", `/users/${u.id}/password`, { password: password.value });
      $("password-dialog").close();
      // A password change ends every session of the account, this one too.
      if (state.user && state.user.id === u.id) sessionEnded("login.passwordChanged");
      else toast(t("acc.pwOk", u.name));
    } catch (err) {
      formError(form, errorText(err));
    } finally {
      busy(button, false);
    }
  });
}
