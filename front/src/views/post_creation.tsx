// The post-creation page; its wizard and confirmation are built separately and mount here.
export function PostCreation() {
  return null;
}
