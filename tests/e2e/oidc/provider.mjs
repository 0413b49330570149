// An OpenID Connect provider for the end-to-end tests: the npm package oidc-provider with its
// built-in login and consent forms, one confidential client that authenticates with its secret
// in the token request's body, and a few test accounts.
//
//   node provider.mjs <port> <redirect_uri> <client_secret>
//
// Listens on 127.0.0.1:<port> and prints "listening" once it does. The login form accepts any
// password; the login name picks the account.
import Provider from 'oidc-provider';

const [port, redirectUri, clientSecret] = process.argv.slice(2);
if (!port || !redirectUri || !clientSecret) {
  console.error('usage: provider.mjs <port> <redirect_uri> <client_secret>');
  process.exit(2);
}

const accounts = {
  pat: { email: 'Pat@Example.org', email_verified: true, name: 'Pat Example', amr: ['pwd', 'otp'] },
  pwdonly: { email: 'pwd@example.org', email_verified: true, name: 'Password Only', amr: ['pwd'] },
  unverified: { email: 'unverified@example.org', email_verified: false, name: 'Unverified' },
  outsider: { email: 'someone@other.test', email_verified: true, name: 'Outsider' },
  subdomain: { email: 'eu@eu.example.org', email_verified: true, name: 'Subdomain' },
};

const issuer = `http://127.0.0.1:${port}`;
const provider = new Provider(issuer, {
  clients: [{
    client_id: 'tarnwick',
    client_secret: clientSecret,
    redirect_uris: [redirectUri],
    grant_types: ['authorization_code'],
    response_types: ['code'],
    token_endpoint_auth_method: 'client_secret_post',
  }],
  cookies: { keys: ['e2e-cookie-key-one', 'e2e-cookie-key-two'] },
  claims: {
    openid: ['sub'],
    email: ['email', 'email_verified'],
    profile: ['name', 'amr'],
  },
  async findAccount(ctx, sub) {
    const account = accounts[sub];
    if (!account) return undefined;
    return {
      accountId: sub,
      async claims() {
        return { sub, ...account };
      },
    };
  },
});
provider.on('server_error', (ctx, err) => console.error('server_error', err));

provider.listen(Number(port), '127.0.0.1', () => {
  console.log('listening');
});
